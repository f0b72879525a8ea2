#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "script/options.h"
#include "workspace/select.h"

namespace zelk::cli {

// The command line of zelk run: the --cwd value (empty when not given) and
// the script request without its directories.
struct runArguments {
  std::string cwd;
  // --json: list the scripts as JSON; only without a script name.
  bool json = false;
  // -s, --silent: no banner before each script.
  bool silent = false;
  script::Options options;
};

// Reads the arguments after "run". Options count only before the script
// name; everything after it belongs to the script. Without a script name
// the scripts are listed. Failures are usage errors.
Result<runArguments> parseRunArguments(const std::vector<std::string>& args);

// The scripts of the targets as zelk run lists them: per package, the
// lifecycle scripts and then the others, each name followed by its command.
std::string listScripts(const std::vector<workspace::Target>& targets);

// The same as one JSON object: the scripts object of the one package, or,
// for a workspace selection, the scripts objects by package name.
std::string listScriptsJSON(const std::vector<workspace::Target>& targets, bool byPackage);

}  // namespace zelk::cli
