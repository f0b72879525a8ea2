#pragma once

// Packages built from commits of git repositories: fetched shallowly into a
// temporary directory, packed as zelk packs a package, and kept in the
// cache by repository URL and commit.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "specifier/git_source.h"

namespace zelk::git {

// The package of one commit.
struct Built {
  std::string Commit;
  std::string Name;
  std::string Version;
  // The packed archive, its integrity ("sha512-...") and the package.json
  // inside it.
  std::string Archive;
  std::string Integrity;
  std::string Manifest;
};

struct BuildOptions {
  // The archives live below <CacheDir>/git; empty keeps none.
  std::string CacheDir;
  // Nothing is fetched: only the cache answers.
  bool Offline = false;
  // Whether the scripts of name at version from origin (the repository as
  // an approval names it, "git+<url>") are approved. A checkout whose
  // package has a prepare script is packed only when they are; unset
  // approves none.
  std::function<bool(std::string_view name, std::string_view version, std::string_view origin)> ScriptsApproved;
  // No code may run (--ignore-scripts, --lockfile-only): a checkout whose
  // package has a prepare script is refused.
  bool NoScripts = false;
  // Installs the dependencies of the package checked out in dir and runs
  // its prepare script there. Required for an approved prepare script.
  std::function<Status(const Context& ctx, const std::string& dir, const std::string& origin)> Prepare;
};

// The commit source names and the package built from it, from the cache
// when it holds that commit's archive.
Result<Built> Resolve(const Context& ctx, const specifier::GitSource& source, const BuildOptions& options);

// The archive of url at commit whose integrity a lockfile recorded: from
// the cache, else fetched and packed again; either must match integrity.
Result<std::string> LockedArchive(const Context& ctx, const std::string& url, const std::string& commit,
                                  const std::string& integrity, const BuildOptions& options);

// Where the archive of url at commit is cached below cacheDir.
std::string CachePath(std::string_view cacheDir, std::string_view url, std::string_view commit);

}  // namespace zelk::git
