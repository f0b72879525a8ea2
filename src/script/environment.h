#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"

namespace zelk::script {

// What one script's environment says about where and why it runs.
struct scriptVariables {
  std::string root;       // ZELK_WORKSPACE_ROOT, npm_config_local_prefix
  std::string dir;        // PWD, and the start of the bin-directory walk
  std::string binRoot;    // the end of the bin-directory walk; empty means root
  std::string initCwd;    // INIT_CWD
  std::string operation;  // npm_command
  std::string event;      // npm_lifecycle_event
  std::string command;    // npm_lifecycle_script, without extra arguments
  std::string execPath;   // npm_execpath
  std::string userAgent;  // npm_config_user_agent
  const manifest::Manifest* manifest = nullptr;
};

// The base environment with the script variables set on it.
std::vector<std::string> scriptEnvironment(std::vector<std::string> base, const scriptVariables& v);

// The node_modules/.bin directories from dir up to root, nearest first;
// a dir outside root contributes only its own.
std::vector<std::string> binaryPaths(std::string_view dir, std::string_view root);

// Sets name=value in an environment list: the first entry of that name is
// replaced where it stands, later entries of the same name are dropped,
// and a missing name is appended. Other entries keep their order.
void setEnvironment(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Keeps in env only what a dependency's script may see: PATH, HOME,
// TMPDIR, TERM and colour settings, CI, the locale, proxy and certificate
// settings, what native add-on builds read (compilers and their flags,
// PYTHON, make's settings), zelk's own ZELK_* settings, the npm_*
// variables that carry no credential, and the names in passed. Returns the names removed, in their order.
std::vector<std::string> WithholdSecrets(std::vector<std::string>& env, const std::vector<std::string>& passed = {});

// The value (after the first "=") of the first entry named exactly name.
std::optional<std::string_view> lookupEnvironment(const std::vector<std::string>& env, std::string_view name);

}  // namespace zelk::script
