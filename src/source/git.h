#pragma once

// Dependencies on git repositories: each resolved to a commit and packed
// there by the git module, the archive left in the installer's cache.

#include <functional>
#include <string>
#include <string_view>

#include "git/checkout.h"
#include "resolve/types.h"

namespace zelk::source {

class GitSources final : public resolve::Sources {
 public:
  // cacheDir is the installer's artifact cache; offline fetches nothing.
  GitSources(std::string cacheDir, bool offline) : cacheDir_(std::move(cacheDir)), offline_(offline) {}

  Result<resolve::SourcePackage> Resolve(const Context& ctx, const resolve::SourceRequest& request) override;
  Result<std::string> Archive(const Context& ctx, const lockfile::Package& pkg, std::string_view root) override;

  // Installs the dependencies of the package checked out in dir and runs
  // its prepare script there; absent, a prepare script the project
  // approves cannot run and the dependency is refused.
  std::function<Status(const Context& ctx, const std::string& dir, const std::string& origin)> Prepare;
  // No code may run: a checkout with a prepare script is refused.
  bool NoScripts = false;

 private:
  git::BuildOptions options(std::string_view root) const;

  std::string cacheDir_;
  bool offline_;
};

}  // namespace zelk::source
