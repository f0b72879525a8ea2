#include "script/environment.h"

#include <algorithm>
#include <utility>

#include "platform/path.h"

namespace zelk::script {
namespace {

bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// Whether d is root or lies below it; both absolute and clean.
bool within(std::string_view root, std::string_view d) {
  if (d == root) return true;
  if (root == "/") return !d.empty() && d[0] == '/';
  return d.size() > root.size() && d.compare(0, root.size(), root) == 0 && d[root.size()] == '/';
}

std::string absoluteOr(std::string_view path) {
  auto abs = platform::Abs(path);
  return abs.ok() ? std::move(*abs) : platform::Clean(path);
}

}  // namespace

std::vector<std::string> binaryPaths(std::string_view dir, std::string_view root) {
  // Both ends are made absolute so that the walk can neither stop early on
  // a differently spelt root nor put relative directories on PATH.
  const std::string r = absoluteOr(root);
  std::string d = absoluteOr(dir);
  std::vector<std::string> out;
  while (true) {
    out.push_back(platform::Join(platform::Join(d, "node_modules"), ".bin"));
    if (d == r || !within(r, d)) break;
    std::string parent = platform::Dir(d);
    if (parent == d) break;
    d = std::move(parent);
  }
  return out;
}

std::vector<std::string> scriptEnvironment(std::vector<std::string> base, const scriptVariables& v) {
  std::string path;
  for (const std::string& bin : binaryPaths(v.dir, v.binRoot.empty() ? v.root : v.binRoot)) {
    if (!path.empty()) path += ':';
    path += bin;
  }
  if (auto inherited = lookupEnvironment(base, "PATH"); inherited && !inherited->empty()) {
    path += ':';
    path.append(*inherited);
  }
  const manifest::Manifest& m = *v.manifest;
  std::pair<std::string_view, std::string> variables[] = {
      {"ZELK_WORKSPACE_ROOT", v.root},
      {"INIT_CWD", v.initCwd},
      {"PATH", std::move(path)},
      {"PWD", v.dir},
      {"npm_command", v.operation},
      {"npm_config_local_prefix", v.root},
      {"npm_config_user_agent", v.userAgent},
      {"npm_execpath", v.execPath},
      {"npm_lifecycle_event", v.event},
      {"npm_lifecycle_script", v.command},
      {"npm_package_json", m.Path},
      {"npm_package_name", m.Name},
      {"npm_package_version", m.Version ? m.Version->String() : std::string()},
  };
  // Applying the names in byte order makes the position of appended
  // variables the same on every run, whatever order this table has.
  std::sort(std::begin(variables), std::end(variables),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : variables) setEnvironment(base, name, value);
  return base;
}

void setEnvironment(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  bool replaced = false;
  size_t kept = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    if (hasName(env[i], name)) {
      // A duplicate would leave the child's view of the variable to
      // whichever copy its libc happens to read first.
      if (replaced) continue;
      env[i].assign(name);
      env[i] += '=';
      env[i] += value;
      replaced = true;
    }
    if (kept != i) env[kept] = std::move(env[i]);
    ++kept;
  }
  env.resize(kept);
  if (!replaced) {
    std::string entry(name);
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
}

std::optional<std::string_view> lookupEnvironment(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (hasName(entry, name)) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

namespace {

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  return upper;
}

// Whether a dependency's script may see the variable name.
bool passedToScripts(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "PATH", "HOME", "TMPDIR", "TERM", "COLORTERM", "NO_COLOR", "FORCE_COLOR", "CI", "LANG", "LANGUAGE", "TZ",
      // proxies and certificates
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
      "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR",
      // native add-on builds
      "PYTHON", "NODE_GYP_FORCE_PYTHON", "CC", "CXX", "LD", "AR", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS",
      "MAKE", "MAKEFLAGS", "JOBS", "GYP_DEFINES", "PKG_CONFIG_PATH"};
  for (std::string_view exact : kExact) {
    if (name == exact) return true;
  }
  // The locale, and zelk's own settings for a script that runs zelk.
  if (name.starts_with("LC_") || name.starts_with("ZELK_")) return true;
  if (!name.starts_with("npm_") || name.starts_with("npm_config__") || name.find("//") != std::string_view::npos) {
    return false;
  }
  const std::string upper = upperCase(name);
  for (std::string_view secret : {"AUTH", "TOKEN", "PASSWORD", "SECRET", "CREDENTIAL", "_KEY"}) {
    if (upper.find(secret) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> WithholdSecrets(std::vector<std::string>& env, const std::vector<std::string>& passed) {
  std::vector<std::string> withheld;
  std::vector<std::string> kept;
  kept.reserve(env.size());
  for (std::string& entry : env) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (passedToScripts(name) || std::find(passed.begin(), passed.end(), name) != passed.end()) {
      kept.push_back(std::move(entry));
    } else {
      withheld.emplace_back(name);
    }
  }
  env = std::move(kept);
  return withheld;
}

}  // namespace zelk::script
