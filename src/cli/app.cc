/*
 * Command-line entry point. New builds an App bound to the process streams and a table of commands
 * keyed by name and alias. Run sends the first argument to help, version, a command, or
 * runUnknown, which falls back to a script of the current package. Every outcome passes through
 * writeError, which turns an error into an exit status: 0 on success, 2 for usage, 130 when
 * interrupted, otherwise a code found in the error chain or 1. Diagnostics go to the errors
 * writer; help and version text go to output.
 */
#include "cli/app.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include <algorithm>

#include "cli/internal/commands.h"
#include "cli/internal/suggest.h"
#include "platform/fs.h"
#include "platform/self.h"
#include "workspace/select.h"

namespace zelk::cli {
namespace {

constexpr std::string_view kHint = "run 'zelk --help' for usage";

// The headings of the general help, in its order.
const char* const kGroupDeps = "Manage dependencies";
const char* const kGroupInspect = "Inspect dependencies";
const char* const kGroupRun = "Run scripts and executables";
const char* const kGroupPublish = "Publish packages";
// writeHelp walks this array, so a command whose group is missing here is never listed.
const char* const kGroups[] = {kGroupDeps, kGroupInspect, kGroupRun, kGroupPublish};

// The usage hint of a command, or the general one.
std::string helpHint(const std::string& command) {
  // For "install" this gives "run 'zelk install --help' for usage".
  return command.empty() ? std::string(kHint) : Sprintf("run 'zelk %s --help' for usage", command);
}

// The hint after a suggestion: "did you mean "x"? run ...".
std::string withSuggestion(const std::string& suggestion, const std::string& hint) {
  // An empty suggestion leaves the hint alone; otherwise the two are joined by one space.
  return suggestion.empty() ? hint : suggestion + " " + hint;
}

// The only candidates offered for a mistyped leading option.
const std::vector<std::string> kGlobalOptions = {"-h", "--help", "-v", "--version"};

bool isHelpWord(const std::string& word) { return word == "-h" || word == "--help"; }

// Finds an exit status of 1 to 255 anywhere in the chain of err.
bool findExitCode(const Error& err, int& code) {
  // The search is depth-first: the node comes first, then each cause in order, and the first code
  // in 1..255 wins. Codes outside that range are skipped and the search goes on.
  if (err.ok()) return false;
  if (auto* coder = dynamic_cast<const exitCoder*>(err.Node())) {
    int c = coder->ExitCode();
    if (c >= 1 && c <= 255) {
      code = c;
      return true;
    }
  }
  for (const Error& cause : err.Causes()) {
    if (findExitCode(cause, code)) return true;
  }
  return false;
}

}  // namespace

bool inputIsTerminal(const Reader* in) {
  // A character device is not enough: /dev/null is one, and it is the
  // standard input of most jobs that nobody watches.
  return in != nullptr && in->FD() >= 0 && ::isatty(in->FD()) == 1;
}

// The hint line is written only when the hint is non-empty. A failed write is ignored.
void writeDiagnostic(Writer& w, std::string_view label, std::string_view message, std::string_view hint) {
  std::string text = Sprintf("zelk: %s: %s\n", label, message);
  if (!hint.empty()) text += Sprintf("zelk: hint: %s\n", hint);
  (void)w.Write(text);
}

App New(std::string version, Writer& output, Writer& errors) {
  // This is function-local static, so every App built here shares one reader on descriptor 0.
  static FDReader processStdin(0);
  App app;
  app.version = std::move(version);
  app.input = &processStdin;
  app.output = &output;
  app.errors = &errors;
  app.getwd = platform::Getwd;
  app.environ = platform::Environ;
  app.executable = platform::Executable;
  // The lambda captures the pointer, not app: app is returned by value, so a reference to the
  // local would dangle.
  Reader* in = app.input;
  app.interactive = [in]() { return inputIsTerminal(in); };
  auto add = [&app](command c) {
    // Aliases must be inserted before c is moved. Each alias key holds a full copy whose name
    // stays the canonical one, so "i" runs as "install".
    for (const std::string& alias : c.aliases) app.commands[alias] = c;
    app.commands[c.name] = std::move(c);
  };
  add({"install", "install project dependencies, or add the packages named", kInstallUsage, runInstall, kGroupDeps,
       {"i"}});
  add({"add", "add dependencies to package.json and install", kAddUsage, runAdd, kGroupDeps});
  add({"remove", "remove dependencies from package.json and install", kRemoveUsage, runRemove, kGroupDeps,
       {"rm", "uninstall", "un"}});
  add({"update", "update dependencies within their ranges", kUpdateUsage, runUpdate, kGroupDeps, {"up"}});
  add({"ci", "install exactly what zelk.lock records, into fresh trees", kCiUsage, runCi, kGroupDeps});
  add({"ls", "list the installed dependency tree", kLsUsage, runLs, kGroupInspect, {"list"}});
  add({"why", "show why a package is installed", kWhyUsage, runWhy, kGroupInspect});
  add({"run", "run a package script", kRunUsage, runScript, kGroupRun});
  add({"exec", "run an executable from node_modules/.bin or PATH", kExecUsage, runExec, kGroupRun});
  add({"pack", "create a package tarball", kPackUsage, runPack, kGroupPublish});
  add({"publish", "publish packages to a registry", kPublishUsage, runPublish, kGroupPublish});
  return app;
}

Result<std::string> App::workingDirectory() const {
  auto wd = getwd();
  // Prefixes the cause so the message says which step failed.
  if (!wd.ok()) return Errorf("get working directory: %w", wd.error());
  return wd;
}

script::Runner scriptRunner(const App& app, Writer* out, Writer* errors) {
  script::Runner runner;
  // The scripts read the app's input and write to the writers the caller passes in.
  runner.IO = {app.input, out, errors};
  // Standard output carries only what the scripts write.
  runner.Banner = errors;
  runner.Version = app.version;
  runner.Environ = app.environ;
  runner.Executable = app.executable;
  return runner;
}

int App::Run(const Context& ctx, const std::vector<std::string>& args) {
  // A context that is already done exits through writeError before any argument is looked at.
  if (ctx.Done()) return writeError(ctx.Err());
  if (args.empty()) {
    writeHelp();
    return 0;
  }
  const std::string& first = args[0];
  // "help" is only a help word in first position; after a command only -h and --help count.
  if (first == "-h" || first == "help" || first == "--help") {
    return runHelp(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "-v" || first == "version" || first == "--version") {
    // Any argument after the version flag is a usage error with status 2.
    if (args.size() == 1) {
      (void)Fprintf(*output, "zelk %s\n", version);
      return 0;
    }
    writeDiagnostic(*errors, "error", "version does not accept arguments", kHint);
    return 2;
  }
  // Any other leading dash before a command is an unknown global option, answered with a near
  // match from kGlobalOptions.
  if (!first.empty() && first[0] == '-') {
    writeDiagnostic(*errors, "error", Sprintf("unknown option %q", first),
                    withSuggestion(didYouMean(first, kGlobalOptions), std::string(kHint)));
    return 2;
  }
  auto found = commands.find(first);
  // runUnknown needs args[0], which is non-empty here.
  if (found == commands.end()) return runUnknown(ctx, args);
  const command& cmd = found->second;
  // Only exactly "<command> --help" or "-h" is caught here; with more arguments the flag goes to
  // the handler.
  if (args.size() == 2 && isHelpWord(args[1])) {
    writeCommandHelp(cmd.name, cmd.summary, cmd.usage, cmd.run);
    return 0;
  }
  // A successful handler returns an empty error, which writeError maps to 0. cmd.name is the
  // canonical name even when an alias was typed, so the hint names the real command.
  return writeError(cmd.run(*this, ctx, std::vector<std::string>(args.begin() + 1, args.end())).error(), cmd.name);
}

std::vector<std::string> App::commandNames() const {
  std::vector<std::string> names;
  // Map order is ascending and includes alias keys.
  for (const auto& [name, _] : commands) names.push_back(name);
  return names;
}

int App::runUnknown(const Context& ctx, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  // A script of the package the working directory lies in, when it has
  // one of that name: "zelk test" is "zelk run test".
  std::vector<std::string> scripts;
  bool inPackage = false;
  // An empty name skips the package lookup.
  if (!name.empty()) {
    // A working directory or scope that fails to load is treated as being outside any package,
    // without error.
    if (auto wd = workingDirectory(); wd.ok()) {
      if (auto scope = workspace::LoadScope(*wd); scope.ok()) {
        inPackage = true;
        for (const auto& [script, _] : scope->Current.Manifest->Scripts) scripts.push_back(script);
      }
    }
  }
  auto run = commands.find("run");
  // The whole of args goes to run, so "zelk test -x" runs as "zelk run test -x".
  if (run != commands.end() && std::find(scripts.begin(), scripts.end(), name) != scripts.end()) {
    return writeError(run->second.run(*this, ctx, args).error(), "run");
  }
  std::string hint = std::string(kHint);
  // A near command name wins over scripts; the hint then points at the help of the nearest
  // command.
  if (std::string command = didYouMean(name, commandNames()); !command.empty()) {
    hint = withSuggestion(command, helpHint(nearestWords(name, commandNames()).front()));
  } else if (std::vector<std::string> near = nearestWords(name, scripts); !near.empty()) {
    std::string list;
    // Near scripts are quoted and joined with commas.
    for (const std::string& script : near) list += (list.empty() ? "" : ", ") + Sprintf("%q", script);
    hint = Sprintf("did you mean the script %s? run 'zelk run' to list the scripts", list);
  } else if (!scripts.empty()) {
    hint = "run 'zelk run' to list the scripts, or 'zelk --help' for the commands";
  }
  // Scripts are mentioned only when a package was found.
  std::string message =
      inPackage ? Sprintf("unknown command or script %q", name) : Sprintf("unknown command %q", name);
  writeDiagnostic(*errors, "error", message, hint);
  return 2;
}

int App::runHelp(const std::vector<std::string>& rest) {
  if (rest.empty()) {
    writeHelp();
    return 0;
  }
  // "zelk help a b" is a usage error with status 2.
  if (rest.size() > 1) {
    writeDiagnostic(*errors, "error", "help accepts at most one command", kHint);
    return 2;
  }
  auto found = commands.find(rest[0]);
  if (found == commands.end()) {
    writeDiagnostic(*errors, "error", Sprintf("unknown command %q", rest[0]),
                    withSuggestion(didYouMean(rest[0], commandNames()), std::string(kHint)));
    return 2;
  }
  const command& cmd = found->second;
  writeCommandHelp(cmd.name, cmd.summary, cmd.usage, cmd.run);
  return 0;
}

void App::writeHelp() {
  std::string text =
      "Usage: zelk [global options] <command> [arguments]\n"
      "       zelk [global options] <script> [arguments]\n\n"
      "Zelk is an npm-compatible workspace package manager. A name that is no\n"
      "command runs the package script of that name.\n";
  // Each group in its order; std::map keeps the names in ascending byte
  // order within it. An alias is listed beside its command.
  for (std::string_view group : kGroups) {
    // One heading per group, in kGroups order.
    text += Sprintf("\n%s:\n", group);
    for (const auto& [name, cmd] : commands) {
      // Alias keys are skipped (their key differs from cmd.name), so each command appears once,
      // under its own group.
      if (name != cmd.name || cmd.group != group) continue;
      std::string aliases;
      for (const std::string& alias : cmd.aliases) {
        // For example, remove gives " (aliases: rm, uninstall, un", and the closing parenthesis is
        // appended below; a single alias uses "alias:".
        aliases += (aliases.empty() ? (cmd.aliases.size() == 1 ? " (alias: " : " (aliases: ") : ", ") + alias;
      }
      // %-10s pads the name to ten columns: "install" gets three spaces before its summary.
      text += Sprintf("  %-10s %s%s\n", name, cmd.summary, aliases.empty() ? "" : aliases + ")");
    }
  }
  text += "\nGlobal options:\n  -h, --help       show help\n  -v, --version    show the zelk version\n";
  (void)output->Write(text);
}

void App::writeCommandHelp(const std::string& name, const std::string& summary, const std::string& usage,
                           const handler&) {
  // Without usage text, a line is built from the name and the summary, ending in a period.
  if (usage.empty()) {
    (void)Fprintf(*output, "Usage: zelk %s [arguments]\n\n%s.\n", name, summary);
    return;
  }
  (void)output->Write(usage + "\n");
}

int App::writeError(const Error& err, const std::string& command) {
  if (err.ok()) return 0;
  // Cancellation is checked first, so an interrupted run reports 130, the shell's status for
  // SIGINT (128+2), whatever wraps it.
  if (Is(err, Canceled())) {
    writeDiagnostic(*errors, "error", "interrupted", "");
    return 130;
  }
  // Usage errors report 2 and point at the failing command's help, with any suggestion before it.
  if (auto* usage = As<usageError>(err)) {
    writeDiagnostic(*errors, "error", usage->message, withSuggestion(usage->suggestion, helpHint(command)));
    return 2;
  }
  // 1 stays when no node in the chain carries a code in 1..255.
  int code = 1;
  findExitCode(err, code);
  // A hintedError anywhere in the chain adds its hint line; otherwise no hint is written.
  auto* hinted = As<hintedError>(err);
  writeDiagnostic(*errors, "error", err.Message(), hinted != nullptr ? hinted->hint : "");
  return code;
}

}  // namespace zelk::cli
