#include "cli/app.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "cli/internal/commands.h"
#include "platform/fs.h"
#include "platform/self.h"

namespace zelk::cli {
namespace {

constexpr std::string_view kHint = "run 'zelk --help' for usage";

bool isHelpWord(const std::string& word) { return word == "-h" || word == "--help"; }

// Finds an exit status of 1 to 255 anywhere in the chain of err.
bool findExitCode(const Error& err, int& code) {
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

void writeDiagnostic(Writer& w, std::string_view label, std::string_view message, std::string_view hint) {
  std::string text = Sprintf("zelk: %s: %s\n", label, message);
  if (!hint.empty()) text += Sprintf("zelk: hint: %s\n", hint);
  (void)w.Write(text);
}

App New(std::string version, Writer& output, Writer& errors) {
  static FDReader processStdin(0);
  App app;
  app.version = std::move(version);
  app.input = &processStdin;
  app.output = &output;
  app.errors = &errors;
  app.getwd = platform::Getwd;
  app.environ = platform::Environ;
  app.executable = platform::Executable;
  Reader* in = app.input;
  app.interactive = [in]() { return inputIsTerminal(in); };
  app.commands["add"] = {"add", "add dependencies to package.json and install", kAddUsage, runAdd};
  app.commands["ls"] = {"ls", "list the installed dependency tree", kLsUsage, runLs};
  app.commands["remove"] = {"remove", "remove dependencies from package.json and install", kRemoveUsage, runRemove};
  app.commands["rm"] = {"rm", "alias of remove", kRemoveUsage, runRemove};
  app.commands["update"] = {"update", "update dependencies within their ranges", kUpdateUsage, runUpdate};
  app.commands["up"] = {"up", "alias of update", kUpdateUsage, runUpdate};
  app.commands["why"] = {"why", "show why a package is installed", kWhyUsage, runWhy};
  app.commands["exec"] = {"exec", "run an executable from node_modules/.bin", kExecUsage, runExec};
  app.commands["install"] = {"install", "install project dependencies", kInstallUsage, runInstall};
  app.commands["ci"] = {"ci", "install exactly what zelk.lock records, into fresh trees", kCiUsage, runCi};
  app.commands["pack"] = {"pack", "create a package tarball", kPackUsage, runPack};
  app.commands["publish"] = {"publish", "publish packages to a registry", kPublishUsage, runPublish};
  app.commands["run"] = {"run", "run a package script", kRunUsage, runScript};
  return app;
}

Result<std::string> App::workingDirectory() const {
  auto wd = getwd();
  if (!wd.ok()) return Errorf("get working directory: %w", wd.error());
  return wd;
}

script::Runner scriptRunner(const App& app, Writer* out, Writer* errors) {
  script::Runner runner;
  runner.IO = {app.input, out, errors};
  runner.Version = app.version;
  runner.Environ = app.environ;
  runner.Executable = app.executable;
  return runner;
}

int App::Run(const Context& ctx, const std::vector<std::string>& args) {
  if (ctx.Done()) return writeError(ctx.Err());
  if (args.empty()) {
    writeHelp();
    return 0;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    return runHelp(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "-v" || first == "version" || first == "--version") {
    if (args.size() == 1) {
      (void)Fprintf(*output, "zelk %s\n", version);
      return 0;
    }
    writeDiagnostic(*errors, "error", "version does not accept arguments", kHint);
    return 2;
  }
  if (!first.empty() && first[0] == '-') {
    writeDiagnostic(*errors, "error", Sprintf("unknown option %q", first), kHint);
    return 2;
  }
  auto found = commands.find(first);
  if (found == commands.end()) {
    writeDiagnostic(*errors, "error", Sprintf("unknown command %q", first), kHint);
    return 2;
  }
  const command& cmd = found->second;
  if (args.size() == 2 && isHelpWord(args[1])) {
    writeCommandHelp(cmd.name, cmd.summary, cmd.usage, cmd.run);
    return 0;
  }
  return writeError(cmd.run(*this, ctx, std::vector<std::string>(args.begin() + 1, args.end())).error());
}

int App::runHelp(const std::vector<std::string>& rest) {
  if (rest.empty()) {
    writeHelp();
    return 0;
  }
  if (rest.size() > 1) {
    writeDiagnostic(*errors, "error", "help accepts at most one command", kHint);
    return 2;
  }
  auto found = commands.find(rest[0]);
  if (found == commands.end()) {
    writeDiagnostic(*errors, "error", Sprintf("unknown command %q", rest[0]), kHint);
    return 2;
  }
  const command& cmd = found->second;
  writeCommandHelp(cmd.name, cmd.summary, cmd.usage, cmd.run);
  return 0;
}

void App::writeHelp() {
  std::string text =
      "Usage: zelk [global options] <command> [arguments]\n\nZelk is an npm-compatible workspace package manager.\n\nCommands:\n";
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, cmd] : commands) text += Sprintf("  %-10s %s\n", name, cmd.summary);
  text += "\nGlobal options:\n  -h, --help       show help\n  -v, --version    show the zelk version\n";
  (void)output->Write(text);
}

void App::writeCommandHelp(const std::string& name, const std::string& summary, const std::string& usage,
                           const handler&) {
  if (usage.empty()) {
    (void)Fprintf(*output, "Usage: zelk %s [arguments]\n\n%s.\n", name, summary);
    return;
  }
  (void)output->Write(usage + "\n");
}

int App::writeError(const Error& err) {
  if (err.ok()) return 0;
  if (Is(err, Canceled())) {
    writeDiagnostic(*errors, "error", "interrupted", "");
    return 130;
  }
  if (auto* usage = As<usageError>(err)) {
    writeDiagnostic(*errors, "error", usage->message, kHint);
    return 2;
  }
  int code = 1;
  findExitCode(err, code);
  writeDiagnostic(*errors, "error", err.Message(), "");
  return code;
}

}  // namespace zelk::cli
