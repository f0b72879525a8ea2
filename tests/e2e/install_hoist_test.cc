// The hoisted links of an install: node_modules/.zelk/node_modules holds
// one package per name for the lookups of packages that use what they do
// not declare, and public-hoist-pattern puts chosen names at the root.

#include <gmock/gmock.h>

#include <string>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class InstallHoistTest : public HandMadeRegistryTest {
 protected:
  // Where node's lookup finds request from dir below the project p, or
  // the error's code.
  std::string resolveFrom(const std::string& dir, const std::string& request) {
    return sh(shellEnvironment(env) + "node -e 'try { console.log(require(\"path\").relative(process.cwd(), "
                                      "require(\"fs\").realpathSync(require.resolve(\"" + request + "\", "
                                      "{paths: [require(\"fs\").realpathSync(\"" + dir + "\")]})))) } "
                                      "catch (e) { console.log(e.code) }'",
              t.path("p"))
        .out;
  }
  Outcome install() { return runZelk({"install"}, t.path("p"), env); }
};

// undici-types refers to the node types that only @types/node, its
// dependent, provides (here under an alias, as when a project reaches them
// only through another package): type checkers look them up from
// undici-types' own directory, which finds them through the hidden hoisted
// links, while the project's own code still sees only what it declares.
TEST_F(InstallHoistTest, UndeclaredUsesFindTheHiddenHoistedPackages) {
  reg.copyFixture("@types/node");
  reg.copyFixture("undici-types");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"node-types": "npm:@types/node@20.19.43"}})");
  Outcome o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string undici = "node_modules/.zelk/@types+node@20.19.43/node_modules/undici-types";
  EXPECT_THAT(t.read("p/" + undici + "/fetch.d.ts"), HasSubstr("/// <reference types=\"node\" />"));
  EXPECT_EQ(resolveFrom(undici, "@types/node/package.json"),
            "node_modules/.zelk/@types+node@20.19.43/node_modules/@types/node/package.json\n");
  EXPECT_EQ(resolveFrom(".", "undici-types/package.json"), "MODULE_NOT_FOUND\n");
  EXPECT_THAT(checkIsolation(env, t.path("p")), MatchesRegex("checked 2 packages\n"));

  // hoist=false: nothing but what each package declares.
  t.write("p/.npmrc", "hoist=false\n");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("installed "));  // the settings are part of what the trees record
  EXPECT_FALSE(t.exists("p/node_modules/.zelk/node_modules"));
  EXPECT_EQ(resolveFrom(undici, "@types/node/package.json"), "MODULE_NOT_FOUND\n");
  // The manifest's member takes the place of the file's.
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"node-types": "npm:@types/node@20.19.43"},
    "zelk": {"hoist": true, "hoistPattern": ["@types/*"]}})");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(t.exists("p/node_modules/.zelk/node_modules/@types/node/package.json"));
  EXPECT_FALSE(t.exists("p/node_modules/.zelk/node_modules/undici-types"));
}

// One package per name: the version most of the tree uses, the highest
// on a tie. public-hoist-pattern links the chosen ones at the root too,
// beside what the root declares and never in its place, and a change of
// it reinstalls.
TEST_F(InstallHoistTest, MostUsedVersionAndPublicHoisting) {
  reg.publish("ms", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  reg.publish("ms", "2.0.0", "", {{"index.js", "module.exports = 2\n"}});
  reg.publish("tie", "1.9.0", "");
  reg.publish("tie", "1.10.0", "");
  reg.publish("a", "1.0.0", R"(, "dependencies": {"ms": "1.0.0", "tie": "1.9.0"})");
  reg.publish("b", "1.0.0", R"(, "dependencies": {"ms": "1.0.0", "tie": "1.10.0"})");
  reg.publish("c", "1.0.0", R"(, "dependencies": {"ms": "2.0.0"})");
  serve();
  auto manifest = [&](const std::string& settings) {
    t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"a": "1.0.0", "b": "1.0.0", "c": "1.0.0"})" +
                                  settings + "}");
  };
  manifest("");
  Outcome o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(resolveFrom("node_modules/.zelk/node_modules", "ms/package.json"),
            "node_modules/.zelk/ms@1.0.0/node_modules/ms/package.json\n");
  EXPECT_EQ(resolveFrom("node_modules/.zelk/node_modules", "tie/package.json"),
            "node_modules/.zelk/tie@1.10.0/node_modules/tie/package.json\n");
  EXPECT_FALSE(t.exists("p/node_modules/ms"));

  // Public names: ms and tie, not the a the root declares.
  manifest(R"(, "zelk": {"publicHoistPattern": ["ms", "t*", "a"]})");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("installed "));
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p 'require(\"ms\")' && readlink node_modules/ms node_modules/tie node_modules/a",
               t.path("p"))
                .out,
            "1\n.zelk/ms@1.0.0/node_modules/ms\n.zelk/tie@1.10.0/node_modules/tie\n.zelk/a@1.0.0/node_modules/a\n");
  EXPECT_THAT(t.read("p/node_modules/.zelk-managed.json"), HasSubstr("\"ms\""));
  o = install();
  EXPECT_EQ(o.out, "up to date: 7 packages and 0 workspace links\n");

  // Dropped from the setting, gone from the tree; the user's own file of
  // the same kind stays.
  t.write("p/node_modules/mine.txt", "mine\n");
  manifest("");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(t.exists("p/node_modules/ms"));
  EXPECT_FALSE(t.exists("p/node_modules/tie"));
  EXPECT_TRUE(t.exists("p/node_modules/mine.txt"));
  EXPECT_THAT(checkIsolation(env, t.path("p")), MatchesRegex("checked 7 packages\n"));

  t.write("p/.npmrc", "public-hoist-pattern[]=[bad\n");
  o = install();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("invalid hoist pattern \"[bad\""));
}

}  // namespace
}  // namespace zelk::e2e
