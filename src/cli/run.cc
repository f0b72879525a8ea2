#include "cli/run.h"

#include "cli/app.h"
#include "cli/commands.h"
#include "script/runner.h"
#include "platform/path.h"

namespace zelk::cli {

Result<runArguments> parseRunArguments(const std::vector<std::string>& args) {
  runArguments out;
  script::Options& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!o.Script.empty()) {
      // The rest of the line is the script's; one "--" right after the name
      // only separates.
      size_t from = arg == "--" ? i + 1 : i;
      o.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
      break;
    }
    std::string value;
    if (arg == "-r" || arg == "--recursive") {
      o.Recursive = true;
    } else if (ZELK_TRY(optionValue(args, i, "--filter", value))) {
      o.Filters.push_back(std::move(value));
    } else if (ZELK_TRY(optionValue(args, i, "--cwd", value))) {
      out.cwd = std::move(value);
    } else if (arg == "--include-dependencies") {
      o.IncludeDependencies = true;
    } else if (arg == "--include-dependents") {
      o.IncludeDependents = true;
    } else if (arg == "--dependencies-only") {
      o.DependenciesOnly = true;
    } else if (arg == "--dependents-only") {
      o.DependentsOnly = true;
    } else if (arg == "--if-present") {
      o.IfPresent = true;
    } else if (arg == "--") {
      return UsageErrorf("run requires a script name before --");
    } else if (arg.empty()) {
      continue;
    } else if (arg[0] == '-') {
      return UsageErrorf("unknown run option %q", arg);
    } else {
      o.Script = arg;
    }
  }
  if (o.Script.empty()) return UsageErrorf("run requires a script name");
  return out;
}

Error runScript(App& app, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parseRunArguments(args);
  if (!parsed) return parsed.error();
  script::Options& o = parsed->options;
  auto wd = app.getwd();
  if (!wd) return Errorf("get working directory: %w", wd.error());
  o.InvocationDir = *wd;
  o.Dir = resolveDirectory(*wd, parsed->cwd);
  script::Runner runner;
  runner.IO = {app.stdin, app.stdout, app.stderr};
  runner.Version = app.version;
  runner.Environ = app.environ;
  runner.Executable = app.executable;
  return runner.Run(ctx, o).error();
}

}  // namespace zelk::cli
