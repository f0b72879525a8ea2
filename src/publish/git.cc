/*
 * Asks the git program in dir for porcelain status, untracked files included, and for the short
 * symbolic name of HEAD; empty status means clean, and any failure of the branch query is reported
 * as a detached HEAD.
 */
#include "publish/git.h"

#include "base/format.h"
#include "base/text.h"
#include "git/command.h"

namespace zelk::publish {

Result<GitState> CommandGitChecker::Check(const Context& ctx, const std::string& dir) const {
  std::string status = ZELK_TRY(git::Run(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"}));
  auto branch = git::Run(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!branch.ok()) return Errorf("git repository is on a detached HEAD: %w", branch.error());
  GitState state;
  state.Clean = TrimSpace(status).empty();
  state.Branch = std::string(TrimSpace(*branch));
  return state;
}

}  // namespace zelk::publish
