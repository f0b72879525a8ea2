// The hoisted layout (node-linker=hoisted): npm's flat tree of copies,
// each package as high as it can go and nested where versions clash, run
// by node as it is and read by npm's own tools.

#include <gmock/gmock.h>

#include <string>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class InstallLayoutTest : public HandMadeRegistryTest {
 protected:
  // Two versions of ms, each with an executable of the same name; a needs
  // the older one and runs it from its own scripts.
  void publishClash() {
    reg.publish("ms", "1.0.0", R"(, "bin": {"ms-tool": "cli.js"})",
                {{"index.js", "module.exports = 1\n"}, {"cli.js*", "#!/usr/bin/env node\nconsole.log('ms 1')\n"}});
    reg.publish("ms", "2.0.0", R"(, "bin": {"ms-tool": "cli.js"})",
                {{"index.js", "module.exports = 2\n"}, {"cli.js*", "#!/usr/bin/env node\nconsole.log('ms 2')\n"}});
    reg.publish("a", "1.0.0", R"(, "bin": "a.js", "dependencies": {"ms": "1.0.0"})",
                {{"index.js", "module.exports = 'a sees ' + require('ms')\n"},
                 {"a.js*", "#!/usr/bin/env node\nconsole.log(require('./index.js'))\n"}});
    // Its install script finds what the flat tree gives it.
    reg.publish("built", "1.0.0",
                R"(, "dependencies": {"ms": "^2.0.0"}, "scripts": {"postinstall": "node -e \"require('fs').writeFileSync('built.txt', 'ms ' + require('ms'))\""})");
  }
  Outcome install() { return runZelk({"install"}, t.path("p"), env); }
  std::string node(const std::string& script) {
    return sh(shellEnvironment(env) + "node -e '" + script + "'", t.path("p")).out;
  }
  bool npmAvailable() { return sh("command -v npm", t.path()).code == 0; }
};

TEST_F(InstallLayoutTest, HoistedTreeNestsClashesAndRuns) {
  publishClash();
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"a": "1.0.0", "ms": "2.0.0", "built": "1.0.0"}, "allowScripts": {"built": true}})");
  t.write("p/.npmrc", "node-linker=hoisted\n");
  Outcome o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(t.exists("p/node_modules/.zelk"));
  // Real directories, the clash nested below the one that needs it.
  EXPECT_EQ(sh("test -d node_modules/a && ! test -L node_modules/a && echo dir", t.path("p")).out, "dir\n");
  EXPECT_THAT(t.read("p/node_modules/ms/package.json"), HasSubstr("\"2.0.0\""));
  EXPECT_THAT(t.read("p/node_modules/a/node_modules/ms/package.json"), HasSubstr("\"1.0.0\""));
  EXPECT_EQ(node("console.log(require(\"a\")); console.log(require(\"ms\"))"), "a sees 1\n2\n");
  EXPECT_EQ(t.read("p/node_modules/built/built.txt"), "ms 2");
  // Executables: the top-level ones in node_modules/.bin, a nested one in
  // its parent's.
  EXPECT_EQ(sh("node_modules/.bin/ms-tool && node_modules/.bin/a && node_modules/a/node_modules/.bin/ms-tool",
               t.path("p"))
                .out,
            "ms 2\na sees 1\nms 1\n");
  std::string hidden = t.read("p/node_modules/.package-lock.json");
  EXPECT_THAT(hidden, HasSubstr("\"lockfileVersion\": 3"));
  EXPECT_THAT(hidden, HasSubstr("\"node_modules/a/node_modules/ms\": {\n      \"version\": \"1.0.0\""));
  EXPECT_THAT(hidden, HasSubstr("\"bin\": {\n        \"a\": \"a.js\"\n      }"));
  EXPECT_THAT(hidden, HasSubstr("\"hasInstallScript\": true"));
  // Full archive URLs, as npm records them.
  EXPECT_THAT(hidden, HasSubstr("\"resolved\": \"" + url() + "a/-/a-1.0.0.tgz\""));

  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("up to date"));
  if (npmAvailable()) {
    Shell ls = sh(shellEnvironment(env) + "npm ls --all", t.path("p"));
    EXPECT_EQ(ls.code, 0) << ls.out;
    EXPECT_THAT(ls.out, HasSubstr("ms@1.0.0"));
  }

  // The layout is part of what the trees record: back to the default, the
  // isolated tree replaces the flat one, the user's own file stays.
  t.write("p/node_modules/mine.txt", "mine\n");
  t.write("p/.npmrc", "");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, Not(StartsWith("up to date")));
  EXPECT_TRUE(t.exists("p/node_modules/.zelk"));
  EXPECT_FALSE(t.exists("p/node_modules/.package-lock.json"));
  EXPECT_EQ(sh("test -L node_modules/a && echo link", t.path("p")).out, "link\n");
  EXPECT_TRUE(t.exists("p/node_modules/mine.txt"));
  EXPECT_EQ(node("console.log(require(\"a\"))"), "a sees 1\n");

  // The manifest's member chooses the layout too.
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"a": "1.0.0", "ms": "2.0.0", "built": "1.0.0"}, "allowScripts": {"built": true},
    "zelk": {"nodeLinker": "hoisted"}})");
  o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(t.exists("p/node_modules/.zelk"));
  EXPECT_TRUE(t.exists("p/node_modules/a/node_modules/ms/package.json"));
  EXPECT_TRUE(t.exists("p/node_modules/mine.txt"));
}

// Workspaces are linked from the root's node_modules; their dependencies
// go up to it unless they clash with the root's, and then stay in the
// workspace's own node_modules.
TEST_F(InstallLayoutTest, HoistedWorkspacesShareTheRootTree) {
  reg.publish("ms", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  reg.publish("ms", "2.0.0", "", {{"index.js", "module.exports = 2\n"}});
  reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 'dep'\n"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "workspaces": ["packages/*"],
    "dependencies": {"ms": "2.0.0"}, "devDependencies": {"w": "workspace:*"}, "zelk": {"nodeLinker": "hoisted"}})");
  t.write("p/packages/w/package.json", R"({"name": "w", "version": "0.1.0", "dependencies": {"ms": "1.0.0", "dep": "1.0.0"}})");
  t.write("p/packages/w/index.js", "module.exports = require('dep') + ' ' + require('ms')\n");
  Outcome o = install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sh("readlink node_modules/w", t.path("p")).out, t.path("p/packages/w") + "\n");
  EXPECT_TRUE(t.exists("p/node_modules/dep/package.json"));
  EXPECT_TRUE(t.exists("p/packages/w/node_modules/ms/package.json"));
  EXPECT_FALSE(t.exists("p/packages/w/node_modules/dep"));
  EXPECT_EQ(node("console.log(require(\"w\"), require(\"ms\"))"), "dep 1 2\n");
  EXPECT_THAT(t.read("p/node_modules/.package-lock.json"), HasSubstr("\"packages/w/node_modules/ms\""));
  if (npmAvailable()) {
    Shell ls = sh(shellEnvironment(env) + "npm ls --all", t.path("p"));
    EXPECT_EQ(ls.code, 0) << ls.out;
  }
  o = install();
  EXPECT_THAT(o.out, StartsWith("up to date"));
}

}  // namespace
}  // namespace zelk::e2e
