// What a team and its CI do with one project: install from any directory
// of it, install exactly the lockfile in CI and with zelk ci, and leave
// out what only development needs.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

class InstallTeamTest : public HandMadeRegistryTest {
 protected:
  // app: a (which needs y) for production; d (which needs x) for
  // development only; y both ways.
  void publishApp() {
    reg.publish("y", "1.0.0", "", {{"index.js", "module.exports = 'y'\n"}});
    reg.publish("x", "1.0.0", "", {{"index.js", "module.exports = 'x'\n"}});
    reg.publish("a", "1.0.0", R"(, "dependencies": {"y": "1.0.0"})",
                {{"index.js", "module.exports = 'a+' + require('y')\n"}});
    reg.publish("d", "1.0.0", R"(, "dependencies": {"x": "1.0.0", "y": "1.0.0"})");
    serve();
    t.write("app/package.json", R"({"name": "app", "version": "1.0.0", "dependencies": {"a": "1.0.0"},
      "devDependencies": {"d": "1.0.0"}})");
  }

  // The packages placed, without the hidden hoisted directory.
  std::string placed() {
    return sh("ls node_modules/.zelk | grep -v -e '^\\.' -e '^node_modules$' | tr '\\n' ' '", t.path("app")).out;
  }
  std::string top() { return sh("ls node_modules | tr '\\n' ' '", t.path("app")).out; }
};

TEST_F(InstallTeamTest, ProductionInstallsLeaveOutWhatOnlyDevelopmentNeeds) {
  publishApp();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--prod"}, {"install", "--production"}, {"install", "--omit=dev"},
        {"install", "--omit", "dev"}}) {
    SCOPED_TRACE(args.back());
    ASSERT_EQ(sh("rm -rf node_modules", t.path("app")).code, 0);
    Outcome o = runZelk(args, t.path("app"), env);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(top(), "a ");
    EXPECT_EQ(placed(), "a@1.0.0 y@1.0.0 ");
    // The lockfile stays complete.
    EXPECT_THAT(t.read("app/zelk.lock"), HasSubstr("\"x@1.0.0\""));
    Shell run = sh(shellEnvironment(env) + "node -p 'require(\"a\")'", t.path("app"));
    EXPECT_EQ(run.out, "a+y\n");
  }
  // The full set is not the production one: switching places what
  // differs, and back.
  Outcome full = runZelk({"install"}, t.path("app"), env);
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(full.out, "installed 4 packages and 0 workspace links (2 cache hits, 2 downloads)\n");
  EXPECT_EQ(top(), "a d ");
  Outcome again = runZelk({"install", "--prod"}, t.path("app"), env);
  EXPECT_EQ(again.out, "installed 2 packages and 0 workspace links (2 cache hits, 0 downloads)\n");
  EXPECT_EQ(placed(), "a@1.0.0 y@1.0.0 ");
  Outcome same = runZelk({"install", "--prod"}, t.path("app"), env);
  EXPECT_EQ(same.out, "up to date: 2 packages and 0 workspace links\n");
  Outcome bad = runZelk({"install", "--omit=tests"}, t.path("app"), env);
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--omit accepts dev, optional or peer, not \"tests\""));
}

TEST_F(InstallTeamTest, CiInstallsExactlyTheLockfileIntoFreshTrees) {
  publishApp();
  Outcome none = runZelk({"ci"}, t.path("app"), env);
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("no zelk.lock in " + t.path("app") + ": ci installs only what a lockfile records"));
  EXPECT_FALSE(t.exists("app/zelk.lock"));
  ASSERT_EQ(runZelk({"install"}, t.path("app"), env).code, 0);
  std::string lock = t.read("app/zelk.lock");
  t.write("app/node_modules/leftover.txt", "from before\n");
  Outcome ci = runZelk({"ci"}, t.path("app"), env);
  ASSERT_EQ(ci.code, 0) << ci.err;
  EXPECT_EQ(ci.out, "installed 4 packages and 0 workspace links (4 cache hits, 0 downloads)\n");
  EXPECT_FALSE(t.exists("app/node_modules/leftover.txt"));
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
  EXPECT_EQ(runZelk({"ci", "--no-lockfile"}, t.path("app"), env).code, 2);

  // A manifest that no longer matches fails ci, and an install in CI; the
  // trees and the lockfile stay as they were.
  t.write("app/package.json", R"({"name": "app", "version": "1.0.0", "dependencies": {"a": "1.0.0", "x": "1.0.0"},
    "devDependencies": {"d": "1.0.0"}})");
  Outcome changed = runZelk({"ci"}, t.path("app"), env);
  EXPECT_EQ(changed.code, 1);
  EXPECT_THAT(changed.err, HasSubstr("frozen lockfile mismatch in importer \".\" field dependencies"));
  std::vector<std::string> ciEnv = env;
  ciEnv.push_back("CI=true");
  Outcome inCi = runZelk({"install"}, t.path("app"), ciEnv);
  EXPECT_EQ(inCi.code, 1);
  EXPECT_THAT(inCi.err, HasSubstr("frozen lockfile mismatch"));
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
  EXPECT_EQ(top(), "a d ");
  // Unless the user says otherwise, or CI says it is not CI.
  std::vector<std::string> notCi = env;
  notCi.push_back("CI=false");
  Outcome off = runZelk({"install", "--lockfile-only"}, t.path("app"), notCi);
  ASSERT_EQ(off.code, 0) << off.err;
  Outcome unfrozen = runZelk({"install", "--no-frozen-lockfile"}, t.path("app"), ciEnv);
  ASSERT_EQ(unfrozen.code, 0) << unfrozen.err;
  EXPECT_EQ(top(), "a d x ");
}

TEST_F(InstallTeamTest, InstallFromAMemberOrASubdirectoryInstallsTheWholeProject) {
  reg.publish("y", "1.0.0", "");
  reg.publish("x", "1.0.0", "");
  serve();
  t.write("mono/package.json", R"({"name": "mono", "private": true, "workspaces": ["packages/*"],
    "dependencies": {"y": "1.0.0"}})");
  t.write("mono/packages/m/package.json", R"({"name": "m", "version": "1.0.0", "dependencies": {"x": "1.0.0"}})");
  t.write("mono/packages/m/src/.keep", "");
  for (std::string from : {"mono/packages/m", "mono/packages/m/src"}) {
    SCOPED_TRACE(from);
    ASSERT_EQ(sh("rm -rf zelk.lock node_modules packages/m/node_modules", t.path("mono")).code, 0);
    Outcome o = runZelk({"install"}, t.path(from), env);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(t.exists("mono/zelk.lock"));
    EXPECT_TRUE(t.exists("mono/node_modules/y/package.json"));
    EXPECT_TRUE(t.exists("mono/packages/m/node_modules/x/package.json"));
    EXPECT_FALSE(t.exists("mono/packages/m/zelk.lock"));
    EXPECT_FALSE(t.exists("mono/packages/m/src/node_modules"));
  }
  // A directory argument keeps its meaning: that directory is the project.
  t.write("other/package.json", R"({"name": "other", "dependencies": {"x": "1.0.0"}})");
  Outcome given = runZelk({"install", "../../../other"}, t.path("mono/packages/m"), env);
  ASSERT_EQ(given.code, 0) << given.err;
  EXPECT_TRUE(t.exists("other/node_modules/x/package.json"));
}

// Registry documents are kept in the cache: offline, with the network
// closed, a project resolves and installs from them; a document the cache
// lacks is named. Preferred, they are used without asking the registry.
TEST_F(InstallTeamTest, OfflineResolvesFromKeptDocuments) {
  publishApp();
  ASSERT_EQ(runZelk({"install"}, t.path("app"), env).code, 0);
  std::string lock = t.read("app/zelk.lock");
  ASSERT_EQ(sh("rm -rf zelk.lock node_modules", t.path("app")).code, 0);
  stopServing();
  const std::vector<std::string>& closed = env;
  Outcome offline = runZelk({"install", "--offline"}, t.path("app"), closed);
  ASSERT_EQ(offline.code, 0) << offline.err;
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p 'require(\"a\")'", t.path("app")).out, "a+y\n");
  Outcome prefer = runZelk({"install", "--prefer-offline", "--force", "--no-lockfile"}, t.path("app"), closed);
  EXPECT_EQ(prefer.code, 0) << prefer.err;

  t.write("app/package.json", R"({"name": "app", "version": "1.0.0", "dependencies": {"a": "1.0.0", "z": "1.0.0"}})");
  Outcome missing = runZelk({"install", "--offline"}, t.path("app"), closed);
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("offline: the registry document of z is not in the cache"));
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
}

}  // namespace
}  // namespace zelk::e2e
