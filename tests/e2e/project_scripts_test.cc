// The project's own scripts: those an install runs, zelk run without a
// script name, and zelk exec.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "harness.h"
#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

// A workspace whose packages log every install event they declare: app
// needs lib, the root builds a file in its prepare script.
class ProjectScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string events =
        R"("preinstall":"echo $npm_package_name $npm_lifecycle_event $npm_command >> \"$ZELK_WORKSPACE_ROOT/log\"",
        "install":"echo $npm_package_name install >> \"$ZELK_WORKSPACE_ROOT/log\"",
        "postinstall":"echo $npm_package_name postinstall >> \"$ZELK_WORKSPACE_ROOT/log\"",
        "prepare":"echo $npm_package_name prepare >> \"$ZELK_WORKSPACE_ROOT/log\"")";
    t.write("m/package.json", R"({"name":"m","private":true,"workspaces":["packages/*"],"scripts":{
      "prepare":"test -L packages/app/node_modules/lib && echo linked > built.txt; echo m prepare >> log"}})");
    t.write("m/packages/app/package.json",
            R"({"name":"app","version":"1.0.0","dependencies":{"lib":"workspace:*"},"scripts":{)" + events + "}}");
    t.write("m/packages/lib/package.json", R"({"name":"lib","version":"1.0.0","bin":{"lcli":"cli.sh"},"scripts":{)" +
                                               events + "}}");
    t.write("m/packages/lib/cli.sh", "#!/bin/sh\necho \"$PWD|$npm_command|$npm_package_name|$*\"\nexit ${CODE:-0}\n");
    ASSERT_EQ(sh("chmod 755 packages/lib/cli.sh", t.path("m")).code, 0);
  }

  std::string log() const { return t.read("m/log"); }

  TempTree t;
  // No test here needs a registry: workspace links only.
  std::vector<std::string> env = environment(t, "http://127.0.0.1:9/");
};

const std::string kAllEvents =
    "lib preinstall install\nlib install\nlib postinstall\nlib prepare\n"
    "app preinstall install\napp install\napp postinstall\napp prepare\n"
    "m prepare\n";

TEST_F(ProjectScripts, InstallRunsThemDependenciesFirstRootLastOnEveryInstall) {
  Outcome o = runZelk({"install"}, t.path("m"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // The report alone on standard output; the banners go with the scripts'
  // output to standard error.
  EXPECT_EQ(o.out, "installed 0 packages and 3 workspace links (0 cache hits, 0 downloads)\n");
  EXPECT_THAT(o.err, HasSubstr("\n> lib@1.0.0 preinstall\n"));
  EXPECT_EQ(log(), kAllEvents);
  // prepare ran after the swap: it saw the live tree.
  EXPECT_EQ(t.read("m/built.txt"), "linked\n");

  // A repeat install with nothing to do still runs them, as every install
  // does; --json keeps standard output to the report.
  o = runZelk({"install", "--json"}, t.path("m"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.front(), '{');
  EXPECT_THAT(o.out, HasSubstr("\"upToDate\": true"));
  EXPECT_EQ(log(), kAllEvents + kAllEvents);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"install", "--ignore-scripts"}, {"install", "--ignore-scripts", "--force"}, {"install", "--lockfile-only"}}) {
    o = runZelk(args, t.path("m"), env);
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(args) << o.err;
    EXPECT_EQ(log(), kAllEvents + kAllEvents) << ::testing::PrintToString(args);
  }
}

// ignore-scripts from each place the configuration is read keeps every
// script from running, the project's own included.
TEST_F(ProjectScripts, IgnoreScriptsFromEveryPlace) {
  struct {
    std::string where;
    std::string file;  // the .npmrc that says so, or none
    std::string variable;
  } cases[] = {
      {"project file", "m/.npmrc", ""},
      {"user file", "home/.npmrc", ""},
      {"lower-case variable", "", "npm_config_ignore_scripts=true"},
      {"upper-case variable", "", "NPM_CONFIG_IGNORE_SCRIPTS=true"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> withSetting = env;
    if (!c.file.empty()) t.write(c.file, "ignore-scripts=true\n");
    if (!c.variable.empty()) withSetting.push_back(c.variable);
    Outcome o = runZelk({"install"}, t.path("m"), withSetting);
    EXPECT_EQ(o.code, 0) << c.where << o.err;
    EXPECT_FALSE(t.exists("m/log")) << c.where << ": " << log();
    if (!c.file.empty()) {
      ASSERT_EQ(sh("rm " + c.file, t.path("")).code, 0);
    }
  }
  // A variable wins over the files: false there lets the scripts run.
  t.write("m/.npmrc", "ignore-scripts=true\n");
  std::vector<std::string> overridden = env;
  overridden.push_back("npm_config_ignore_scripts=false");
  ASSERT_EQ(runZelk({"install"}, t.path("m"), overridden).code, 0);
  EXPECT_EQ(log(), kAllEvents);
}

TEST_F(ProjectScripts, FailureGivesItsStatusAndKeepsTheNewTrees) {
  t.write("m/package.json", R"({"name":"m","private":true,"workspaces":["packages/*"],"scripts":{
    "postinstall":"exit 7","prepare":"echo m prepare >> log"}})");
  Outcome o = runZelk({"install"}, t.path("m"), env);
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("zelk: error: package m: script \"postinstall\" failed: exit status 7\n"));
  // The workspace packages ran theirs first; nothing after the failure ran.
  EXPECT_EQ(log(), kAllEvents.substr(0, kAllEvents.size() - std::string("m prepare\n").size()));
  // The trees and zelk.lock were swapped in and agree: a frozen install
  // accepts the lockfile, and the repeat finds nothing to do.
  EXPECT_TRUE(t.exists("m/packages/app/node_modules/lib"));
  const std::string lock = t.read("m/zelk.lock");
  o = runZelk({"install", "--frozen-lockfile"}, t.path("m"), env);
  EXPECT_EQ(o.code, 7);
  EXPECT_THAT(o.err, HasSubstr("zelk: error: package m: script \"postinstall\" failed: exit status 7\n"));
  EXPECT_EQ(t.read("m/zelk.lock"), lock);
  o = runZelk({"install", "--frozen-lockfile", "--ignore-scripts"}, t.path("m"), env);
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(ProjectScripts, ExecRunsFromTheBinDirectoriesWithTheScriptEnvironment) {
  ASSERT_EQ(runZelk({"install", "--ignore-scripts"}, t.path("m"), env).code, 0);
  std::vector<std::string> failing = env;
  failing.push_back("CODE=5");
  Outcome o = runZelk({"exec", "lcli", "--flag", "it's"}, t.path("m/packages/app"), failing);
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.out, t.path("m/packages/app") + "|exec|app|--flag it's\n");
  EXPECT_EQ(o.err, "zelk: error: lcli: exit status 5\n");

  // From a directory below the package: it runs there.
  t.write("m/packages/app/src/.keep", "");
  o = runZelk({"exec", "--", "lcli"}, t.path("m/packages/app/src"), env);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, t.path("m/packages/app/src") + "|exec|app|\n");

  o = runZelk({"exec", "nope"}, t.path("m/packages/app"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "zelk: error: no executable \"nope\" in node_modules/.bin or PATH\n");
  o = runZelk({"exec"}, t.path("m"), env);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "zelk: error: exec requires an executable name\nzelk: hint: run 'zelk exec --help' for usage\n");
}

TEST(RunList, ListsTheScriptsWithoutAScriptName) {
  TempTree t;
  t.write("package.json", R"({"name":"root","version":"1.0.0","workspaces":["packages/*"],
    "scripts":{"test":"node test.js","build":"tsc -p .","prepare":"husky"}})");
  t.write("packages/a/package.json", R"({"name":"a","scripts":{"lint":"eslint \"src\""}})");
  t.write("packages/b/package.json", R"({"name":"b"})");
  Outcome o = runZelk({"run"}, t.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Lifecycle scripts included in root@1.0.0:\n  prepare\n    husky\n  test\n    node test.js\n\n"
            "Scripts available in root@1.0.0 via `zelk run`:\n  build\n    tsc -p .\n");
  EXPECT_EQ(o.err, "");
  o = runZelk({"run", "--json"}, t.path());
  EXPECT_EQ(o.out, "{\n  \"build\": \"tsc -p .\",\n  \"prepare\": \"husky\",\n  \"test\": \"node test.js\"\n}\n");
  o = runZelk({"run", "-r"}, t.path());
  EXPECT_EQ(o.out, "Scripts available in a via `zelk run`:\n  lint\n    eslint \"src\"\n");
  o = runZelk({"run", "-r", "--json"}, t.path());
  EXPECT_EQ(o.out, "{\n  \"a\": {\n    \"lint\": \"eslint \\\"src\\\"\"\n  },\n  \"b\": {}\n}\n");
  o = runZelk({"run"}, t.path("packages/b"));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace zelk::e2e
