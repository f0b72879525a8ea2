// The root manifest's overrides, end to end: node loads the version put in
// place, the lockfile reproduces it, and a changed rule installs afresh.

#include <gmock/gmock.h>

#include <string>

#include "install_support.h"

namespace zelk::e2e {
namespace {

class InstallOverridesTest : public HandMadeRegistryTest {
 protected:
  // The version of ms that the installed debug loads.
  std::string msOfDebug() {
    return sh(shellEnvironment(env) +
                  "node -e 'const d = require.resolve(\"debug\"); require(\"debug\"); "
                  "console.log(require(require.resolve(\"ms/package.json\", {paths: [d]})).version)'",
              t.path("p"))
        .out;
  }
};

TEST_F(InstallOverridesTest, NodeLoadsTheOverriddenVersion) {
  reg.copyFixture("debug");
  reg.copyFixture("ms");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"debug": "4.4.3"},
    "overrides": {"debug": {"ms": "2.0.0"}, "left-pad": "1.0.0"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "zelk: warning: override left-pad matches no package in the tree\n");
  EXPECT_EQ(msOfDebug(), "2.0.0\n");
  EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 2 packages\n");
  std::string lock = t.read("p/zelk.lock");

  Outcome again = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(t.read("p/zelk.lock"), lock);
  ASSERT_EQ(sh("rm -rf node_modules", t.path("p")).code, 0);
  Outcome frozen = runZelk({"install", "--frozen-lockfile", "--offline"}, t.path("p"), env);
  ASSERT_EQ(frozen.code, 0) << frozen.err;
  EXPECT_EQ(msOfDebug(), "2.0.0\n");
  EXPECT_EQ(t.read("p/zelk.lock"), lock);

  // Without the rule, a frozen install refuses and a plain one resolves
  // again.
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"debug": "4.4.3"}})");
  Outcome refused = runZelk({"install", "--frozen-lockfile"}, t.path("p"), env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "zelk: error: frozen lockfile mismatch in settings overrides: lock has debug > ms = 2.0.0, left-pad = 1.0.0, current setting is none\n");
  Outcome fresh = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(msOfDebug(), "2.1.3\n");
  EXPECT_EQ(t.read("p/zelk.lock").find("overrides"), std::string::npos);
}

}  // namespace
}  // namespace zelk::e2e
