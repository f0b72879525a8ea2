#include "git/command.h"

#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "platform/self.h"
#include "platform/url.h"
#include "process/process.h"
#include "specifier/git_source.h"

namespace zelk::git {
namespace {

std::vector<std::string> gitEnvironment() {
  std::vector<std::string> env = platform::Environ();
  bool sshChosen = false;
  for (const std::string& entry : env) {
    sshChosen = sshChosen || entry.starts_with("GIT_SSH=") || entry.starts_with("GIT_SSH_COMMAND=");
  }
  // The last definition wins, so these hold over the user's environment.
  env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=",
                         "GCM_INTERACTIVE=never", "GIT_LFS_SKIP_SMUDGE=1", "LC_ALL=C"});
  if (!sshChosen) env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  return env;
}

}  // namespace

Result<std::string> Run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-C", dir, "-c", "core.hooksPath=/dev/null", "-c", "core.askPass="};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = gitEnvironment();
  std::string pathValue;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) pathValue = entry.substr(5);
  }
  auto program = platform::LookPath("git", pathValue);
  StringWriter out;
  StringWriter errOut;
  Status st =
      program.ok() ? process::RunCommand(ctx, *program, argv, dir, env, nullptr, &out, &errOut) : Status(program.error());
  if (ctx.Done()) return ctx.Err();
  if (!st.ok()) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return MakeError<CommandError>(Sprintf("git %s failed", joined), errOut.str(), st.error());
  }
  return out.str();
}

std::string FailureDetail(const Error& err, const std::string& url) {
  const CommandError* failed = As<CommandError>(err);
  if (!failed) return {};
  // git's first verdict ("fatal: ...") when it gave one, else its last line.
  std::string_view text = TrimSpace(failed->Stderr);
  std::string_view chosen;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty()) continue;
    if (chosen.starts_with("fatal:")) break;
    chosen = line;
  }
  return platform::RedactUserInfoIn(chosen, url);
}

}  // namespace zelk::git
