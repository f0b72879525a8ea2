// zelk run against real projects.

#include <signal.h>
#include <sys/stat.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace zelk::e2e {
namespace {

// Each case runs pretest, test and posttest in that order, and the words after the script name
// reach only the main script: if pretest or posttest got them, "pre" or "post" would carry extra
// words. The quote in "it's" must survive to printf, and -s or --silent drops the banners but not
// the script's own standard error.
TEST(Run, PreMainPostWithBannerAndQuotedArguments) {
  TempTree t;
  t.write("package.json", R"({"name":"app","version":"1.0.0","scripts":{
    "pretest":"echo pre",
    "test":"echo oops >&2; printf '<%s>'",
    "posttest":"echo; echo post"}})");
  // Each banner is an empty line, "> name@version event" and "> command". The script's own "oops"
  // falls between the test banner and the posttest banner because both share standard error.
  const std::string banners =
      "\n> app@1.0.0 pretest\n> echo pre\n"
      "\n> app@1.0.0 test\n> echo oops >&2; printf '<%s>'\noops\n"
      "\n> app@1.0.0 posttest\n> echo; echo post\n";
  // The banners go to standard error, so that the output pipes clean; a
  // name that is no command runs the script of that name.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "test", "--watch", "it's"}, banners},
      {{"test", "--watch", "it's"}, banners},
      {{"run", "-s", "test", "--watch", "it's"}, "oops\n"},
      {{"run", "--silent", "test", "--", "--watch", "it's"}, "oops\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runZelk(c.args, t.path());
    EXPECT_EQ(o.code, 0) << o.err;
    // printf writes "<--watch><it's>" with no line end; the bare echo in posttest supplies it, so
    // the output is "pre\n", then "<--watch><it's>\n", then "post\n".
    EXPECT_EQ(o.out, "pre\n<--watch><it's>\npost\n") << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

// A command wins over a script of its name; a name that is neither says
// so, with the nearest scripts or commands.
TEST(Run, ScriptShorthandAndSuggestions) {
  TempTree t;
  // "ls" is both a script here and a zelk command, which gives the next call its meaning.
  t.write("package.json", R"({"name":"app","scripts":{"ls":"echo script","build":"echo built","test":"echo ok"}})");
  Outcome command = runZelk({"ls"}, t.path());
  // The command ran and not the script: it failed for want of a lock file instead of printing
  // "script".
  EXPECT_EQ(command.err, "zelk: error: no zelk.lock in " + t.path() + ": run zelk install first\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"biuld"}, "zelk: error: unknown command or script \"biuld\"\n"
                  "zelk: hint: did you mean the script \"build\"? run 'zelk run' to list the scripts\n"},
      {{"instal"}, "zelk: error: unknown command or script \"instal\"\n"
                   "zelk: hint: did you mean \"install\"? run 'zelk install --help' for usage\n"},
      {{"deploy"}, "zelk: error: unknown command or script \"deploy\"\n"
                   "zelk: hint: run 'zelk run' to list the scripts, or 'zelk --help' for the commands\n"},
      {{"run", "tset"}, "zelk: error: package app (.) has no \"tset\" script\n"
                        "zelk: hint: did you mean \"test\"? run 'zelk run' to list the scripts\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runZelk(c.args, t.path());
    // An unknown top-level name is a usage error (2), while run with a missing script is a failure
    // (1). The hints also differ: "biuld" is near the script "build", "instal" is near the command
    // "install", and "deploy" is near neither.
    EXPECT_EQ(o.code, c.args[0] == "run" ? 1 : 2) << c.args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // Outside any package there are no scripts to name.
  TempTree empty;
  // With no package.json there are no scripts, so the message speaks only of commands and gives
  // the general hint.
  Outcome o = runZelk({"tset"}, empty.path());
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "zelk: error: unknown command \"tset\"\nzelk: hint: run 'zelk --help' for usage\n");
}

// exec looks in node_modules/.bin first, then on PATH.
TEST(Run, ExecFindsExecutablesOnPath) {
  TempTree t;
  t.write("package.json", R"({"name":"app"})");
  t.write("tools/greet", "#!/bin/sh\necho from path \"$@\"\n");
  t.write("node_modules/.bin/shadowed", "#!/bin/sh\necho from bin\n");
  t.write("tools/shadowed", "#!/bin/sh\necho from path\n");
  // The helpers are made executable so that lookup can accept them.
  ASSERT_EQ(::chmod(t.path("tools/greet").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t.path("tools/shadowed").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t.path("node_modules/.bin/shadowed").c_str(), 0755), 0);
  // The tools directory comes first on PATH, so "greet" resolves there and not in a system
  // directory.
  const std::vector<std::string> env = {"PATH=" + t.path("tools") + ":/usr/bin:/bin", "HOME=/nonexistent"};
  Outcome greet = runZelk({"exec", "-s", "greet", "x"}, t.path(), env);
  EXPECT_EQ(greet.code, 0) << greet.err;
  EXPECT_EQ(greet.out, "from path x\n");
  // "shadowed" exists both on PATH and in node_modules/.bin, and the .bin copy wins.
  EXPECT_EQ(runZelk({"exec", "shadowed"}, t.path(), env).out, "from bin\n");
  Outcome missing = runZelk({"exec", "no-such-tool"}, t.path(), env);
  EXPECT_EQ(missing.code, 1);
  // A missing tool is a failure (1), not a usage error.
  EXPECT_EQ(missing.err, "zelk: error: no executable \"no-such-tool\" in node_modules/.bin or PATH\n");
}

TEST(Run, ScriptEnvironment) {
  TempTree t;
  t.write("package.json", R"({"name":"root","workspaces":["packages/*"]})");
  t.write("packages/lib/package.json",
          R"({"name":"lib","version":"2.0.0-rc.1","scripts":{"env":"env > \"$INIT_CWD/env.txt\""}})");
  // The empty file only makes the directory "elsewhere" exist, so zelk can start there.
  t.write("elsewhere/.keep", "");
  // Two PATH entries: the first is extended in place, the second goes.
  Outcome o = runZelk({"run", "--cwd", "../packages/lib", "env"}, t.path("elsewhere"),
                      {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "PATH=/second"});
  // The relative --cwd resolves from the start directory: elsewhere/../packages/lib is the lib
  // member.
  ASSERT_EQ(o.code, 0) << o.err;
  std::string env = t.read("elsewhere/env.txt");
  const std::string root = t.path(), lib = t.path("packages/lib");
  // PATH gets one node_modules/.bin per directory from the package up to the workspace root, in
  // that order, then the first PATH's entries. For lib that is lib, root/packages, root, then
  // /usr/bin:/bin. INIT_CWD keeps the start directory while PWD is the package, which is why
  // env.txt is read from "elsewhere". The user agent is checked only as a prefix.
  for (const std::string& line : std::vector<std::string>{
           "PATH=" + lib + "/node_modules/.bin:" + root + "/packages/node_modules/.bin:" + root +
               "/node_modules/.bin:/usr/bin:/bin",
           "ZELK_WORKSPACE_ROOT=" + root,
           "INIT_CWD=" + t.path("elsewhere"),
           "PWD=" + lib,
           "npm_command=run-script",
           "npm_config_local_prefix=" + root,
           "npm_config_user_agent=zelk/",
           "npm_execpath=" + std::string(ZELK_EXECUTABLE),
           "npm_lifecycle_event=env",
           "npm_lifecycle_script=env > \"$INIT_CWD/env.txt\"",
           "npm_package_json=" + lib + "/package.json",
           "npm_package_name=lib",
           "npm_package_version=2.0.0-rc.1",
       }) {
    EXPECT_NE(env.find(line), std::string::npos) << line << "\n" << env;
  }
  // No trace of the second PATH entry reaches the script.
  EXPECT_EQ(env.find("/second"), std::string::npos) << env;
}

TEST(Run, NoPathInTheBaseEnvironment) {
  TempTree t;
  t.write("package.json", R"({"name":"app","scripts":{"p":"/bin/echo \"$PATH\""}})");
  Outcome o = runZelk({"run", "p"}, t.path(), {"HOME=/nonexistent"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "\n> app p\n> /bin/echo \"$PATH\"\n");
  // Without a base PATH, the script's PATH is only the .bin directory, with no trailing separator.
  // The banner drops "@version" because the package has none.
  EXPECT_EQ(o.out, t.path() + "/node_modules/.bin\n");
}

// A workspace: app -> lib -> util, with tools depending on nothing.
class Workspace : public ::testing::Test {
 protected:
  // The root has a build script too, so a run at the root without -r or a filter runs only that.
  void SetUp() override {
    t_.write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*","tools/*"],
      "scripts":{"build":"echo root >> \"$ZELK_WORKSPACE_ROOT/log\""}})");
    // These dependencies give the edges app -> lib -> util; util and gen depend on nothing.
    member("packages/app", "app", R"("lib":"workspace:*")");
    member("packages/lib", "lib", R"("util":"workspace:^")");
    member("packages/util", "util", "");
    member("tools/gen", "gen", "");
  }
  // Each build appends the package name to one log at the workspace root, so the log shows which
  // packages ran and in what order. Calling it again for the same directory replaces that
  // package.json.
  void member(const std::string& dir, const std::string& name, const std::string& deps) {
    t_.write(dir + "/package.json", R"({"name":")" + name + R"(","version":"1.0.0","dependencies":{)" + deps +
                                        R"(},"scripts":{"build":"echo )" + name +
                                        R"( >> \"$ZELK_WORKSPACE_ROOT/log\""}})");
  }
  // Removing the log after reading it gives each case an empty log; the error_code overload keeps
  // a missing log from throwing.
  std::string log() {
    std::string l = t_.read("log");
    std::error_code ec;
    fs::remove(t_.root() / "log", ec);
    return l;
  }
  TempTree t_;
};

TEST_F(Workspace, SelectsAndOrdersPackages) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string log;
  };
  // Dependencies run before dependents: with -r that is util, lib, app, and then gen, which has no
  // edges. With --if-present, util has no dependencies, so nothing is selected and nothing runs,
  // yet the exit code is 0. Both filters in the gen case pick gen, and it runs once.
  const Case cases[] = {
      {{"run", "-r", "build"}, "", "util\nlib\napp\ngen\n"},
      {{"run", "build"}, "", "root\n"},
      {{"run", "build"}, "packages/lib", "lib\n"},
      {{"run", "--include-dependencies", "build"}, "packages/app", "util\nlib\napp\n"},
      {{"run", "--dependencies-only", "build"}, "packages/app", "util\nlib\n"},
      {{"run", "--include-dependents", "build"}, "packages/util", "util\nlib\napp\n"},
      {{"run", "--dependents-only", "build"}, "packages/util", "lib\napp\n"},
      // Only edges between selected packages order them: lib is not selected.
      {{"run", "--filter", "packages/{app,util}", "build"}, "", "app\nutil\n"},
      {{"run", "--filter", "packages/{app,lib,util}", "build"}, "", "util\nlib\napp\n"},
      {{"run", "--filter=gen", "--filter", "tools/*", "build"}, "packages", "gen\n"},
      {{"run", "--filter", "lib", "--include-dependents", "build"}, "", "lib\napp\n"},
      {{"run", "--cwd", "packages/util", "--dependents-only", "build"}, "", "lib\napp\n"},
      {{"run", "--dependencies-only", "--if-present", "build"}, "packages/util", ""},
  };
  for (const Case& c : cases) {
    Outcome o = runZelk(c.args, t_.path(c.dir));
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(c.args) << "\n" << o.err;
    EXPECT_EQ(log(), c.log) << ::testing::PrintToString(c.args) << " in " << c.dir;
  }
}

TEST_F(Workspace, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Usage errors end with this hint and exit 2; errors found after the arguments are parsed exit 1
  // with no hint.
  const std::string hint = "zelk: hint: run 'zelk run --help' for usage\n";
  const Case cases[] = {
      {{"run", "--json", "build"}, 2, "zelk: error: --json lists the scripts and takes no script name\n" + hint},
      {{"run", "--", "build"}, 2, "zelk: error: run requires a script name before --\n" + hint},
      {{"run", "-rf", "build"}, 2,
       "zelk: error: unknown run option \"-rf\"\nzelk: hint: did you mean \"-r\"? run 'zelk run --help' for usage\n"},
      {{"run", "--cwd"}, 2, "zelk: error: --cwd requires a value\n" + hint},
      {{"run", "--include-dependencies", "build"}, 1,
       "zelk: error: dependency expansion requires a selected workspace package\n"},
      {{"run", "--filter", "nothing", "build"}, 1, "zelk: error: filter \"nothing\" matched no workspace packages\n"},
      {{"run", "--filter", "packages/{a,", "build"}, 1,
       "zelk: error: invalid filter \"packages/{a,\": unmatched opening brace\n"},
      {{"run", "-r", "test"}, 1,
       "zelk: error: package util (packages/util) has no \"test\" script\nzelk: hint: run 'zelk run' to list the scripts\n"},
      {{"run", "--cwd", "missing", "build"}, 1, ""},
  };
  for (const Case& c : cases) {
    Outcome o = runZelk(c.args, t_.path());
    EXPECT_EQ(o.code, c.code) << ::testing::PrintToString(c.args);
    // The message for a missing --cwd ends with the system's error text, so only its start is
    // compared.
    if (c.err.empty()) {
      EXPECT_TRUE(o.err.starts_with("zelk: error: read working directory " + t_.path("missing") + ": ")) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.out, "");
    // No build ran in any case. With -r test, util is the first package in order and lacks the
    // script, and nothing ran before the error was reported.
    EXPECT_EQ(log(), "");
  }
}

// A dependency value that names no workspace package concerns the
// install only: the scripts still run, in the order the known edges give.
TEST_F(Workspace, UnknownWorkspaceDependencyStopsOnlyTheInstall) {
  // Redefining app adds a dependency on a member that does not exist.
  member("packages/app", "app", R"("lib":"workspace:*","gone":"workspace:*")");
  Outcome o = runZelk({"run", "-r", "build"}, t_.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(log(), "util\nlib\napp\ngen\n");
  // The install, unlike run, resolves every workspace dependency and fails on "gone".
  o = runZelk({"install", "--lockfile-only"}, t_.path(), {"PATH=/usr/bin:/bin", "HOME=" + t_.path("home")});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("workspace package \"gone\" was not found"), std::string::npos) << o.err;
}

TEST_F(Workspace, CycleAmongSelectedPackages) {
  // util now depends on app, which closes the loop app -> lib -> util -> app.
  member("packages/util", "util", R"("app":"workspace:*")");
  Outcome o = runZelk({"run", "-r", "build"}, t_.path());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "zelk: error: workspace dependency cycle: app --dependencies--> lib --dependencies--> util --dependencies--> app\n");
  // The cycle is found before any script starts.
  EXPECT_EQ(log(), "");
}

TEST(Run, FailingScriptExitStatusBecomesTheExitCode) {
  TempTree t;
  // postfail must not run: an empty stdout shows it was skipped after the failure.
  t.write("package.json", R"({"name":"app","scripts":{"fail":"exit 3","postfail":"echo post"}})");
  Outcome o = runZelk({"run", "fail"}, t.path());
  // The script's exit status 3 is passed on as zelk's own exit code.
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "\n> app fail\n> exit 3\nzelk: error: package app: script \"fail\" failed: exit status 3\n");
}

// SIGINT reaches the script's whole process group; a background job the
// script started (which a non-interactive shell shields from SIGINT) is
// killed as soon as the script has gone. Closing the terminal (SIGHUP) and
// SIGQUIT and SIGTERM stop a command the same way.
TEST(Run, InterruptStopsTheScriptAndItsGroup) {
  // Each signal gets a fresh tree and zelk process. All four must end with the same code and
  // message.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    TempTree t;
    t.write("package.json", R"({"name":"app","scripts":{"serve":"sleep 60 & echo $! > bg.pid; wait"}})");
    Process zelk({"run", "serve"}, t.path());
    // The newline marks the pid as fully written, so stoi does not read part of it.
    ASSERT_TRUE(eventually([&] { return t.read("bg.pid").find('\n') != std::string::npos; }));
    pid_t bg = std::stoi(t.read("bg.pid"));
    ASSERT_TRUE(alive(bg));
    ::kill(zelk.pid(), sig);
    Outcome o = zelk.wait();
    // Exit code 130 applies to every one of these signals, not only SIGINT.
    EXPECT_EQ(o.code, 130);
    // After the script's banner.
    EXPECT_EQ(o.err, "\n> app serve\n> sleep 60 & echo $! > bg.pid; wait\nzelk: error: interrupted\n");
    EXPECT_TRUE(eventually([&] { return !alive(bg); }, std::chrono::seconds(2))) << "background job survived";
  }
}

// A standard stream closed by the caller is the null device for the script.
TEST(Run, ClosedStandardStreamsAreTheNullDevice) {
  TempTree t;
  t.write("package.json", R"({"name":"app","scripts":{"check":"read x; echo \"read=$? [$x]\" >&2"}})");
  // With standard input closed, read meets end of input: it returns 1 and leaves x empty. -s keeps
  // the banner out of stderr.
  Outcome o = Process({"run", "-s", "check"}, t.path(), {}, Process::kStdinClosed).wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "read=1 []\n");
}

TEST(Run, ScriptIgnoringInterruptIsKilledAfterTheGracePeriod) {
  TempTree t;
  // trap '' INT makes the script's shell ignore SIGINT, so only the later kill can stop it.
  t.write("package.json", R"({"name":"app","scripts":{"stubborn":"trap '' INT; echo $$ > sh.pid; sleep 60"}})");
  Process zelk({"run", "--silent", "stubborn"}, t.path());
  ASSERT_TRUE(eventually([&] { return t.read("sh.pid").find('\n') != std::string::npos; }));
  pid_t sh = std::stoi(t.read("sh.pid"));
  auto start = std::chrono::steady_clock::now();
  ::kill(zelk.pid(), SIGINT);
  // Still running during the grace period...
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Half a second after SIGINT the shell still runs, so zelk has not killed it yet.
  EXPECT_TRUE(alive(sh));
  Outcome o = zelk.wait();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.code, 130);
  EXPECT_EQ(o.err, "zelk: error: interrupted\n");
  // ...and killed once it is over.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_TRUE(eventually([&] { return !alive(sh); }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace zelk::e2e
