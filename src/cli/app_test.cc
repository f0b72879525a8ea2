/*
 * Runs App end to end through New with in-memory writers and checks exact exit codes and stdout
 * and stderr text for help, version, malformed command lines, suggestions, aliases, refused global
 * installs and the mapping of handler errors to exit codes. The run helper builds a fresh App for
 * each case and can swap in an install handler, so no state passes between cases. statusError is
 * an error that carries its own exit code through exitCoder, to show how codes survive wrapping
 * and joining. The last test opens real descriptors to check which ones inputIsTerminal accepts.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "cli/internal/commands.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::cli {
namespace {

// The general help, compared byte for byte: a change to any command's summary, group or aliases in
// the command table has to be made here as well.
const std::string kGeneralHelp =
    "Usage: zelk [global options] <command> [arguments]\n"
    "       zelk [global options] <script> [arguments]\n"
    "\n"
    "Zelk is an npm-compatible workspace package manager. A name that is no\n"
    "command runs the package script of that name.\n"
    "\n"
    "Manage dependencies:\n"
    "  add        add dependencies to package.json and install\n"
    "  ci         install exactly what zelk.lock records, into fresh trees\n"
    "  install    install project dependencies, or add the packages named (alias: i)\n"
    "  remove     remove dependencies from package.json and install (aliases: rm, uninstall, un)\n"
    "  update     update dependencies within their ranges (alias: up)\n"
    "\n"
    "Inspect dependencies:\n"
    "  ls         list the installed dependency tree (alias: list)\n"
    "  why        show why a package is installed\n"
    "\n"
    "Run scripts and executables:\n"
    "  exec       run an executable from node_modules/.bin or PATH\n"
    "  run        run a package script\n"
    "\n"
    "Publish packages:\n"
    "  pack       create a package tarball\n"
    "  publish    publish packages to a registry\n"
    "\n"
    "Global options:\n"
    "  -h, --help       show help\n"
    "  -v, --version    show the zelk version\n";

// The hint printed when there is no suggestion and no command help to point at.
const std::string kHintLine = "zelk: hint: run 'zelk --help' for usage\n";

// An error that carries an exit code. The cases below show that 3 passes through wrapping and
// Join, while 300 and 0 both come out as 1.
class statusError final : public ErrorNode, public exitCoder {
 public:
  explicit statusError(int code) : code_(code) {}
  std::string Message() const override { return Sprintf("exit status %d", code_); }
  int ExitCode() const override { return code_; }

 private:
  int code_;
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Each call builds its own App, version "1.2.3". A given handler replaces only the "install" entry
// of the table, so the other commands keep their real handlers.
Outcome run(std::vector<std::string> args, handler install = nullptr, Context ctx = Context()) {
  StringWriter out;
  StringWriter err;
  App app = New("1.2.3", out, err);
  if (install) app.commands["install"].run = install;
  int code = app.Run(ctx, args);
  return {code, out.str(), err.str()};
}

// No arguments, "help", "-h" and "--help" must all give the same help on stdout, exit 0 and an
// empty stderr.
TEST(App, NoArgumentsPrintsTheGeneralHelp) {
  for (auto args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, kGeneralHelp);
    EXPECT_EQ(o.err, "");
  }
}

// "help install", "install --help" and "install -h" must print the same usage text, followed by
// one newline.
TEST(App, CommandHelpIsTheUsageText) {
  Outcome viaHelp = run({"help", "install"});
  Outcome viaFlag = run({"install", "--help"});
  Outcome viaShort = run({"install", "-h"});
  EXPECT_EQ(viaHelp.code, 0);
  EXPECT_EQ(viaHelp.out, std::string(kInstallUsage) + "\n");
  EXPECT_EQ(viaFlag.out, viaHelp.out);
  EXPECT_EQ(viaShort.out, viaHelp.out);
  EXPECT_TRUE(viaHelp.out.starts_with("Usage: zelk install [options] [directory]\n       zelk install [options] <package>"));
  EXPECT_TRUE(run({"help", "run"}).out.ends_with("zelk test is zelk run test.\n"));
}

// "--help" is help only when it is the command's sole argument. With "extra" after it, the handler
// gets both arguments, and its usage error exits 2 with a hint that names install's own help.
TEST(App, HelpFlagAfterOtherArgumentsGoesToTheHandler) {
  std::vector<std::string> seen;
  Outcome o = run({"install", "--help", "extra"}, [&](App&, const Context&, const std::vector<std::string>& args) {
    seen = args;
    return UsageErrorf("unknown install option %q", args[0]);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"--help", "extra"}));
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "zelk: error: unknown install option \"--help\"\nzelk: hint: run 'zelk install --help' for usage\n");
}

// All three spellings print the version. "version" followed by an argument is a usage error that
// exits 2 and writes nothing to stdout.
TEST(App, Version) {
  for (auto word : {"-v", "version", "--version"}) {
    Outcome o = run({word});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "zelk 1.2.3\n");
  }
  Outcome o = run({"version", "x"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "zelk: error: version does not accept arguments\n" + kHintLine);
}

TEST(App, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty string is looked up as a command name like any other. "help" with two names is
  // refused. Every case gets the general hint, because no command owns the error.
  const Case cases[] = {
      {{"-x"}, "unknown option \"-x\""},
      {{"--frozen-lockfile"}, "unknown option \"--frozen-lockfile\""},
      {{"nope"}, "unknown command \"nope\""},
      {{""}, "unknown command \"\""},
      {{"help", "nope"}, "unknown command \"nope\""},
      {{"help", "install", "run"}, "help accepts at most one command"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, 2) << c.message;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "zelk: error: " + c.message + "\n" + kHintLine);
  }
}

// Each alias must show its command's usage, both through "<alias> --help" and through "help
// <alias>".
TEST(App, AliasesShowTheirCommandsHelp) {
  const std::pair<std::string, const char*> cases[] = {
      {"i", kInstallUsage}, {"rm", kRemoveUsage}, {"uninstall", kRemoveUsage}, {"un", kRemoveUsage},
      {"up", kUpdateUsage}, {"list", kLsUsage}};
  for (const auto& [alias, usage] : cases) {
    EXPECT_EQ(run({alias, "--help"}).out, std::string(usage) + "\n") << alias;
    EXPECT_EQ(run({"help", alias}).out, std::string(usage) + "\n") << alias;
  }
}

// A mistyped command or option gets the nearest known one (two edits at
// most) and the help of the command it was given to.
TEST(App, SuggestionsNameTheNearestAndTheCommandsOwnHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "pubish" is one deletion from "publish", and the hint names publish's help. "Install" gets
  // "install", so names are compared case by case. "--ofline=1" shows that matching ignores the
  // "=value" part. "x" gets no suggestion, so not every short name counts as near.
  const Case cases[] = {
      {{"--verison"}, "zelk: error: unknown option \"--verison\"\n"
                      "zelk: hint: did you mean \"--version\"? run 'zelk --help' for usage\n"},
      {{"--nothing-like-it"}, "zelk: error: unknown option \"--nothing-like-it\"\n" + kHintLine},
      {{"help", "isntall"}, "zelk: error: unknown command \"isntall\"\n"
                            "zelk: hint: did you mean \"install\"? run 'zelk --help' for usage\n"},
      {{"pubish"}, "zelk: error: unknown command \"pubish\"\n"
                   "zelk: hint: did you mean \"publish\"? run 'zelk publish --help' for usage\n"},
      {{"x"}, "zelk: error: unknown command \"x\"\n" + kHintLine},
      {{"Install"}, "zelk: error: unknown command \"Install\"\n"
                    "zelk: hint: did you mean \"install\"? run 'zelk install --help' for usage\n"},
      {{"install", "--frozen-lokfile"}, "zelk: error: unknown install option \"--frozen-lokfile\"\n"
                                        "zelk: hint: did you mean \"--frozen-lockfile\"? run 'zelk install --help' for usage\n"},
      {{"i", "--ofline=1"}, "zelk: error: unknown install option \"--ofline=1\"\n"
                            "zelk: hint: did you mean \"--offline\"? run 'zelk install --help' for usage\n"},
      {{"ls", "--depth", "deep"}, "zelk: error: --depth takes a number: \"deep\"\n"
                                  "zelk: hint: run 'zelk ls --help' for usage\n"},
      {{"run", "--jsno"}, "zelk: error: unknown run option \"--jsno\"\n"
                          "zelk: hint: did you mean \"--json\"? run 'zelk run --help' for usage\n"},
      {{"exec", "--silnet", "x"}, "zelk: error: unknown exec option \"--silnet\"\n"
                                  "zelk: hint: did you mean \"--silent\"? run 'zelk exec --help' for usage\n"},
      {{"add", "-P", "-D", "x"}, "zelk: error: --save-prod, --save-dev, --save-optional and --save-peer are mutually exclusive\n"
                                 "zelk: hint: run 'zelk add --help' for usage\n"},
  };
  // In a directory without a package, so that no script can answer.
  auto dir = platform::TempDir::Make("", "zelk-app-test-*");
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    StringWriter out, err;
    App app = New("1.2.3", out, err);
    // The working directory is pointed at an empty temporary directory, so that an unknown name
    // finds no package script to run in place of the error.
    app.getwd = [&]() -> Result<std::string> { return dir->Path(); };
    // Every case must exit 2 and leave stdout empty.
    EXPECT_EQ(app.Run(Context(), c.args), 2) << c.args[0];
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// A global install fails with exit 1, not 2, so it is an ordinary error rather than a usage error.
// The message is the same for add, install and the alias i.
TEST(App, GlobalInstallsAreRefused) {
  for (auto args : {std::vector<std::string>{"add", "-g", "x"}, {"install", "--global", "x"}, {"i", "-g"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zelk: error: global installs are not supported; use zelk dlx\n");
  }
}

TEST(App, ErrorsBecomeOneDiagnosticAndAnExitCode) {
  Error inner = MakeError<statusError>(3);
  struct Case {
    Error err;
    int code;
    std::string err_text;
  };
  // A nil error exits 0 with no output. Cancellation wrapped at any depth, or inside Join, exits
  // 130 and prints only "interrupted". A wrapped usage error still exits 2, prints only its own
  // message and names install's help. Joined messages go one per line. A deadline exceeded is an
  // ordinary failure, exit 1.
  const Case cases[] = {
      {Error(), 0, ""},
      {Errorf("a: %w", Errorf("b: %w", Errorf("c: %w", Canceled()))), 130, "zelk: error: interrupted\n"},
      {Join(NewError("other"), Errorf("x: %w", Canceled())).error(), 130, "zelk: error: interrupted\n"},
      {Errorf("outer: %w", UsageErrorf("bad flag")), 2,
       "zelk: error: bad flag\nzelk: hint: run 'zelk install --help' for usage\n"},
      {Errorf("script failed: %w", inner), 3, "zelk: error: script failed: exit status 3\n"},
      {Join(NewError("first"), inner).error(), 3, "zelk: error: first\nexit status 3\n"},
      {MakeError<statusError>(300), 1, "zelk: error: exit status 300\n"},
      {MakeError<statusError>(0), 1, "zelk: error: exit status 0\n"},
      {NewError("boom"), 1, "zelk: error: boom\n"},
      {DeadlineExceeded(), 1, "zelk: error: context deadline exceeded\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run({"install"}, [&](App&, const Context&, const std::vector<std::string>&) { return c.err; });
    EXPECT_EQ(o.code, c.code) << c.err_text;
    EXPECT_EQ(o.err, c.err_text);
    EXPECT_EQ(o.out, "");
  }
}

// A context cancelled before Run exits 130 even for --version, and nothing reaches stdout.
TEST(App, AlreadyCancelledContextIsInterrupted) {
  Context ctx;
  ctx.Cancel();
  Outcome o = run({"--version"}, nullptr, ctx);
  EXPECT_EQ(o.code, 130);
  EXPECT_EQ(o.err, "zelk: error: interrupted\n");
  EXPECT_EQ(o.out, "");
}

TEST(App, InteractiveOnlyForTerminals) {
  // Readers without a usable descriptor must not count: a string reader, a descriptor number that
  // is not open, and -1.
  StringReader notAFile("x");
  EXPECT_FALSE(inputIsTerminal(&notAFile));
  FDReader closed(987654);
  EXPECT_FALSE(inputIsTerminal(&closed));
  FDReader none(-1);
  EXPECT_FALSE(inputIsTerminal(&none));

  // Descriptors of every common kind; only the terminal counts.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  auto dir = platform::TempDir::Make("", "zelk-app-test-*");
  ASSERT_TRUE(dir.ok());
  int file = ::open(platform::Join(dir->Path(), "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // A pseudo-terminal pair supplies the one terminal among the cases. grantpt and unlockpt must
  // succeed before ptsname's secondary end can be opened, and O_NOCTTY keeps the test from taking
  // it as its controlling terminal.
  int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(primary, 0);
  ASSERT_EQ(::grantpt(primary), 0);
  ASSERT_EQ(::unlockpt(primary), 0);
  int secondary = ::open(::ptsname(primary), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(secondary, 0);
  struct {
    const char* kind;
    int fd;
    bool terminal;
  } cases[] = {
      {"/dev/null", devNull, false},
      {"pipe", pipeEnds[0], false},
      {"file", file, false},
      {"pseudo-terminal", secondary, true},
  };
  for (const auto& c : cases) {
    FDReader in(c.fd);
    EXPECT_EQ(inputIsTerminal(&in), c.terminal) << c.kind;
  }
  // Closes every descriptor opened here, including the pipe's write end and the primary end, which
  // no case reads.
  for (int fd : {devNull, pipeEnds[0], pipeEnds[1], file, primary, secondary}) ::close(fd);
}

}  // namespace
}  // namespace zelk::cli
