/*
 * Tests Runner end to end against package trees written to a temporary directory, running real
 * /bin/sh scripts and checking what they print or append to log files. Harness captures stdout and
 * stderr, pins the program version, and replaces the base environment and executable lookup, so
 * every result is fixed by the test. The cases cover banner placement and argument quoting, the
 * script environment, checking every package before running, failure and cancellation, and the
 * three lifecycle entry points.
 */
#include "script/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "platform/errors.h"
#include "platform/test_tree.h"

namespace zelk::script {
namespace {

using platform::testing::Tree;

// A runner whose output is captured and whose base environment and
// executable path are fixed by the test.
struct Harness {
  StringWriter out;
  StringWriter err;
  Runner runner;
  // Deliberately holds a duplicate-free default; tests may replace it after construction because
  // the Environ lambda reads it on every call.
  std::vector<std::string> environ = {"PATH=/usr/bin:/bin", "LANG=C"};

  Harness() {
    // No stdin is given; scripts write only to the captured out and err writers.
    runner.IO = {nullptr, &out, &err};
    runner.Version = "9.8.7";
    // Captures this, so the lambda sees later assignments to environ, as
    // ScriptsSeeTheirEnvironment does.
    runner.Environ = [this] { return environ; };
    runner.Executable = [] { return Result<std::string>(std::string("/opt/zelk")); };
  }

  Status run(const Options& o) { return runner.Run(Context(), o); }
};

Options script(std::string dir, std::string name, std::vector<std::string> args = {}) {
  Options o;
  o.Dir = std::move(dir);
  o.Script = std::move(name);
  o.Args = std::move(args);
  return o;
}

TEST(Runner, RunsPreMainAndPostWithBannersAndQuotedArguments) {
  Tree t;
  t.write("package.json", R"({"name":"app","version":"1.2.3","scripts":{
    "pretest":"echo pre \"$npm_lifecycle_event\"",
    "test":"printf '<%s>'",
    "posttest":"echo; echo post \"$npm_lifecycle_script\"",
    "other":"echo never"}})");
  const std::string banners[] = {"\n> app@1.2.3 pretest\n> echo pre \"$npm_lifecycle_event\"\n",
                                 "\n> app@1.2.3 test\n> printf '<%s>'\n",
                                 "\n> app@1.2.3 posttest\n> echo; echo post \"$npm_lifecycle_script\"\n"};
  // printf reuses its format for each argument, so the two extra arguments, each passed as one
  // quoted word, give "<--watch><it's>" with the embedded quote intact; the leading "echo;" of
  // posttest prints the first newline.
  const std::string outputs[] = {"pre pretest\n", "<--watch><it's>", "\npost echo; echo post \"$npm_lifecycle_script\"\n"};
  // The banners go with the output, to a writer of their own, or nowhere.
  enum { withOutput, apart, silent };
  // withOutput expects banners interleaved with output on out, apart expects them only in banner,
  // silent expects them nowhere.
  for (int where : {withOutput, apart, silent}) {
    Harness h;
    StringWriter banner;
    if (where == apart) h.runner.Banner = &banner;
    h.runner.Silent = where == silent;
    Status st = h.run(script(t.root(), "test", {"--watch", "it's"}));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    std::string together, scripts, shown;
    for (int i = 0; i < 3; ++i) {
      together += banners[i] + outputs[i];
      scripts += outputs[i];
      shown += banners[i];
    }
    EXPECT_EQ(h.out.str(), where == withOutput ? together : scripts) << where;
    EXPECT_EQ(banner.str(), where == apart ? shown : "") << where;
    EXPECT_EQ(h.err.str(), "");
  }
}

TEST(Runner, ScriptsSeeTheirEnvironment) {
  Tree t;
  t.write("package.json", R"({"name":"root","workspaces":["packages/*"]})");
  t.write("packages/lib/package.json", R"({"name":"@s/lib","scripts":{"env":"/usr/bin/env > env.txt"}})");
  Harness h;
  // Two PATH entries and a stale npm_execpath: the expectations below require the first PATH to be
  // kept and prefixed, the second dropped, and npm_execpath replaced.
  h.environ = {"KEEP=1", "PATH=/first", "npm_execpath=stale", "PATH=/second"};
  // ENOENT is the not-exist case, which executablePath turns into the bare name "zelk" rather than
  // an error.
  h.runner.Executable = [] { return Result<std::string>(platform::NewPathError("readlink", "/x", ENOENT)); };
  Options o = script(t.path("packages/lib"), "env");
  o.InvocationDir = "/somewhere/else";
  Status st = h.run(o);
  ASSERT_TRUE(st.ok()) << st.error().Message();

  std::string env = t.read("packages/lib/env.txt");
  const std::string lib = t.path("packages/lib");
  // The bin directories run from the package up through each parent to the root, before the
  // inherited PATH; npm_package_version is empty because the manifest declares no version.
  const std::vector<std::string> want = {
      "KEEP=1",
      "PATH=" + lib + "/node_modules/.bin:" + t.path("packages") + "/node_modules/.bin:" + t.root() +
          "/node_modules/.bin:/first",
      "ZELK_WORKSPACE_ROOT=" + t.root(),
      "INIT_CWD=/somewhere/else",
      "PWD=" + lib,
      "npm_command=run-script",
      "npm_config_local_prefix=" + t.root(),
      "npm_config_user_agent=zelk/9.8.7",
      // A missing executable leaves the bare program name.
      "npm_execpath=zelk",
      "npm_lifecycle_event=env",
      "npm_lifecycle_script=/usr/bin/env > env.txt",
      "npm_package_json=" + lib + "/package.json",
      "npm_package_name=@s/lib",
      "npm_package_version=",
  };
  // Appending the newline makes each expected entry match only at the end of an env line.
  for (const std::string& line : want) EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << "\n" << env;
  EXPECT_EQ(env.find("/second"), std::string::npos) << env;
  EXPECT_EQ(env.find("stale"), std::string::npos) << env;
}

// b declares only prebuild, so in a recursive build it is the package that makes the whole run
// fail before a runs.
TEST(Runner, ChecksEveryPackageBeforeRunningAny) {
  Tree t;
  t.write("package.json", R"({"name":"root","workspaces":["*"]})");
  t.write("a/package.json", R"({"name":"a","scripts":{"build":"echo a >> ../log"}})");
  t.write("b/package.json", R"({"name":"b","scripts":{"prebuild":"echo b >> ../log"}})");
  t.write("c/package.json", R"({"name":"c","scripts":{"build":"echo c >> ../log"}})");

  Harness h;
  Options o = script(t.root(), "build");
  o.Select.Recursive = true;
  Status st = h.run(o);
  ASSERT_FALSE(st.ok());
  auto* missing = As<MissingScriptError>(st.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(st.error().Message(), "package b (b) has no \"build\" script");
  // Nothing ran, not even a's build, because the check of all three packages precedes the first
  // script.
  EXPECT_EQ(t.read("log"), "");

  o.IfPresent = true;
  st = h.run(o);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // With IfPresent, b is skipped whole, its prebuild included, and a then c run.
  EXPECT_EQ(t.read("log"), "a\nc\n");

  // Nothing to run anywhere is not an error with IfPresent.
  o.Script = "absent";
  st = h.run(o);
  EXPECT_TRUE(st.ok());

  o.Script = "";
  // The empty name is rejected before any project is loaded.
  EXPECT_EQ(h.run(o).error().Message(), "script name is empty");
}

TEST(Runner, FailureStopsAndKeepsTheExitStatus) {
  Tree t;
  t.write("package.json", R"({"name":"root","workspaces":["*"]})");
  // a fails with status 3, so neither its postbuild nor b's build may write to the log.
  t.write("a/package.json", R"({"name":"a","scripts":{"build":"exit 3","postbuild":"echo post >> ../log"}})");
  t.write("b/package.json", R"({"name":"b","scripts":{"build":"echo b >> ../log"}})");
  Harness h;
  Options o = script(t.root(), "build");
  o.Select.Recursive = true;
  Status st = h.run(o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "package a: script \"build\" failed: exit status 3");
  auto* exec = As<ExecutionError>(st.error());
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->Package, "a");
  EXPECT_EQ(exec->Event, "build");
  // The exit code is still reachable through the ExecutionError's cause.
  auto* coder = As<exitCoder>(st.error());
  ASSERT_NE(coder, nullptr);
  EXPECT_EQ(coder->ExitCode(), 3);
  EXPECT_EQ(t.read("log"), "");
}

TEST(Runner, InterruptedScriptCarriesTheCancellation) {
  Tree t;
  t.write("package.json", R"({"name":"app","scripts":{"start":"echo started >> log"}})");
  Harness h;
  Context ctx;
  // Cancelled before the call, so the command never starts and the failure wraps Canceled inside
  // an ExecutionError.
  ctx.Cancel();
  Status st = h.runner.Run(ctx, script(t.root(), "start"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(As<ExecutionError>(st.error()), nullptr);
  EXPECT_TRUE(Is(st.error(), Canceled()));
  EXPECT_EQ(t.read("log"), "");
}

TEST(Runner, ExecutableLookupFailureStopsTheEvent) {
  Tree t;
  t.write("package.json", R"({"name":"app","scripts":{"start":"echo started >> log"}})");
  Harness h;
  // EACCES, unlike ENOENT, is not tolerated: the lookup error comes back unwrapped by
  // ExecutionError.
  h.runner.Executable = [] { return Result<std::string>(platform::NewPathError("readlink", "/x", EACCES)); };
  Status st = h.run(script(t.root(), "start"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "locate zelk executable: readlink /x: permission denied");
  EXPECT_EQ(As<ExecutionError>(st.error()), nullptr);
  // The banner is already out; the script is not.
  EXPECT_EQ(h.out.str(), "\n> app start\n> echo started >> log\n");
  EXPECT_EQ(t.read("log"), "");
}

TEST(Runner, LifecycleEvents) {
  Tree t;
  t.write("package.json", R"({"name":"root","workspaces":["packages/*"]})");
  t.write("packages/p/package.json", R"({"name":"p","scripts":{
    "prepack":"echo \"$npm_lifecycle_event $npm_command $INIT_CWD $ZELK_WORKSPACE_ROOT\" >> log",
    "postpack":"echo post >> log"}})");
  Harness h;
  const std::string dir = t.path("packages/p");

  // prepare is not declared and is skipped; INIT_CWD falls back to dir because invocationDir is
  // empty.
  Status st = h.runner.RunLifecycleEvents(Context(), dir, "", "pack", {"prepack", "prepare"});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(t.read("packages/p/log"), "prepack pack " + dir + " " + t.root() + "\n");

  st = h.runner.RunLifecycleEvents(Context(), dir, "/inv", "", {"prepack"});
  EXPECT_EQ(st.error().Message(), "lifecycle operation name is empty");
  // postpack runs and writes "post", then the empty name stops the call before prepack.
  st = h.runner.RunLifecycleEvents(Context(), dir, "/inv", "pack", {"postpack", "", "prepack"});
  EXPECT_EQ(st.error().Message(), "lifecycle event name is empty");
  EXPECT_EQ(t.read("packages/p/log"), "prepack pack " + dir + " " + t.root() + "\npost\n");

  // Without locating a project: the root and INIT_CWD are the caller's.
  st = h.runner.RunPackageLifecycleEvents(Context(), dir, "/r", "/c", "install", {"prepack"});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(t.read("packages/p/log"), "prepack pack " + dir + " " + t.root() + "\npost\nprepack install /c /r\n");
  // No package.json lies in that directory, so reading the manifest fails.
  st = h.runner.RunPackageLifecycleEvents(Context(), t.path("nowhere"), "/r", "/c", "install", {"prepack"});
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace zelk::script
