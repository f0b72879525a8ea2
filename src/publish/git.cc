#include "publish/git.h"

#include "base/format.h"
#include "git/command.h"
#include "semver/version.h"

namespace zelk::publish {

Result<GitState> CommandGitChecker::Check(const Context& ctx, const std::string& dir) const {
  std::string status = ZELK_TRY(git::Run(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"}));
  auto branch = git::Run(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!branch.ok()) return Errorf("git repository is on a detached HEAD: %w", branch.error());
  GitState state;
  state.Clean = semver::detail::trimSpace(status).empty();
  state.Branch = std::string(semver::detail::trimSpace(*branch));
  return state;
}

}  // namespace zelk::publish
