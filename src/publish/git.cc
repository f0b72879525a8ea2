#include "publish/git.h"

#include "base/format.h"
#include "platform/self.h"
#include "process/process.h"
#include "semver/version.h"

namespace zelk::publish {

Result<std::string> gitOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  // The last definition wins, so these hold over the user's environment.
  std::vector<std::string> env = platform::Environ();
  env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C"});
  std::string pathValue;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) pathValue = entry.substr(5);
  }
  auto program = platform::LookPath("git", pathValue);
  StringWriter out;
  StringWriter errOut;
  Status st =
      program ? process::RunCommand(ctx, *program, argv, dir, env, nullptr, &out, &errOut) : Status(program.error());
  if (ctx.Done()) return ctx.Err();
  if (!st) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return Errorf("git %s failed", joined);
  }
  return out.str();
}

Result<GitState> CommandGitChecker::Check(const Context& ctx, const std::string& dir) const {
  std::string status = ZELK_TRY(gitOutput(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"}));
  auto branch = gitOutput(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!branch) return Errorf("git repository is on a detached HEAD: %w", branch.error());
  GitState state;
  state.Clean = semver::detail::trimSpace(status).empty();
  state.Branch = std::string(semver::detail::trimSpace(*branch));
  return state;
}

}  // namespace zelk::publish
