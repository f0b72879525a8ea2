/*
 * Parses the arguments of zelk exec into an executable name and the arguments passed on to it. It
 * then runs that name through a script runner in the working directory, which writes to the app's
 * output and error writers.
 */
#include "cli/app.h"
#include "cli/internal/commands.h"
#include "script/runner.h"

namespace zelk::cli {

Result<execArguments> parseExecArguments(const std::vector<std::string>& args) {
  execArguments out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" the next argument is the name, even when it begins with "-".
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty()) continue;
    if (arg == "-s" || arg == "--silent") continue;  // exec prints no banner to hide
    if (arg[0] == '-') return unknownOption("exec", arg, {{{"-s", "--silent"}, []() { return Ok(); }}});
    break;
  }
  if (i >= args.size() || args[i].empty()) return UsageErrorf("exec requires an executable name");
  out.name = args[i];
  // "./tool" or "bin/x" is refused, while "tool" is looked up by name.
  if (out.name.find('/') != std::string::npos || out.name == "." || out.name == "..") {
    return UsageErrorf("exec takes the name of an executable, not a path: %q", out.name);
  }
  // i is below args.size() here, so i + 1 is at most the end and may leave args empty.
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
  return out;
}

Status runExec(App& app, const Context& ctx, const std::vector<std::string>& args) {
  execArguments parsed = ZELK_TRY(parseExecArguments(args));
  const std::string wd = ZELK_TRY(app.workingDirectory());
  script::Runner runner = scriptRunner(app, app.output, app.errors);
  return runner.Exec(ctx, wd, parsed.name, parsed.args).error();
}

}  // namespace zelk::cli
