// zelk install on small hand-made packages served by the fixture registry
// server: executable links and shims, dropped optional packages, failing
// trusted scripts, repeated packages and unbuilt workspace executables.

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

// A registry directory in the fixture's layout, filled one version at a time.
class HandMadeRegistry {
 public:
  explicit HandMadeRegistry(const TempTree& t) : t_(t) {}

  // Publishes name@version with the given package.json members (JSON text
  // after the name and version) and files (path -> content; a path ending
  // in "*" is made executable without the star).
  void publish(const std::string& name, const std::string& version, const std::string& members,
               const std::map<std::string, std::string>& files = {}) {
    std::string src = "src/" + name + "-" + version;
    t_.write(src + "/package/package.json",
             "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"" + members + "}\n");
    for (const auto& [path, content] : files) {
      bool exec = path.back() == '*';
      std::string file = exec ? path.substr(0, path.size() - 1) : path;
      t_.write(src + "/package/" + file, content);
      if (exec) ASSERT_EQ(sh("chmod 755 '" + src + "/package/" + file + "'", t_.path()).code, 0);
    }
    std::string tarball = "reg/tarballs/" + name + "/-/" + name + "-" + version + ".tgz";
    ASSERT_EQ(sh("mkdir -p reg/tarballs/" + name + "/- && tar czf " + tarball + " -C " + src + " package", t_.path())
                  .code,
              0);
    Shell integrity = sh("python3 -c 'import hashlib,base64,sys; print(\"sha512-\" + base64.b64encode(hashlib."
                         "sha512(open(sys.argv[1], \"rb\").read()).digest()).decode(), end=\"\")' " + tarball,
                         t_.path());
    std::string& doc = versions_[name];
    if (!doc.empty()) doc += ",";
    doc += "\"" + version + "\": {\"name\": \"" + name + "\", \"version\": \"" + version + "\"" + members +
           ", \"dist\": {\"tarball\": \"{{REGISTRY}}" + name + "/-/" + name + "-" + version +
           ".tgz\", \"integrity\": \"" + integrity.out + "\"}}";
    t_.write("reg/packuments/" + name + ".json", "{\"name\": \"" + name + "\", \"dist-tags\": {\"latest\": \"" +
                                                     version + "\"}, \"versions\": {" + doc + "}}\n");
  }

 private:
  const TempTree& t_;
  std::map<std::string, std::string> versions_;
};

TEST(InstallEdgeTest, LinksDropsAndNestsAsNodeExpects) {
  TempTree t;
  HandMadeRegistry reg(t);
  // tool: one executable target with the execute bit, one without.
  reg.publish("tool", "1.0.0", R"(, "bin": {"run-tool": "bin/run.js", "plain-tool": "bin/it's.js"})",
              {{"bin/run.js*", "#!/usr/bin/env node\nconsole.log('run')\n"},
               {"bin/it's.js", "console.log('plain', process.argv[2])\n"}});
  // Two packages with an executable "shared"; the optional one fails its
  // trusted script and is dropped, taking only its own entries along.
  reg.publish("keeper", "1.0.0", R"(, "bin": {"shared": "keep.js"})", {{"keep.js*", "console.log('keeper')\n"}});
  reg.publish("breaks", "1.0.0", R"(, "bin": {"shared": "b.js", "only-breaks": "b.js"}, "dependencies": {"helper": "1.0.0"}, "scripts": {"postinstall": "exit 3"})",
              {{"b.js*", "\n"}});
  reg.publish("helper", "1.0.0", R"(, "scripts": {"install": "echo helper-ran > ran.txt"})");
  // a@1 -> b -> a@2 -> c -> a@1: c must get its own a@1.
  reg.publish("a", "1.0.0", R"(, "dependencies": {"b": "1.0.0"})");
  reg.publish("a", "2.0.0", R"(, "dependencies": {"c": "1.0.0"})");
  reg.publish("b", "1.0.0", R"(, "dependencies": {"a": "2.0.0"})");
  reg.publish("c", "1.0.0", R"(, "dependencies": {"a": "1.0.0"})");
  reg.publish("fails", "1.0.0", R"(, "scripts": {"preinstall": "echo failing >&2; exit 4"})");
  Registry server(t.path("reg"));
  auto env = environment(t, server.url());

  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"tool": "1.0.0", "keeper": "1.0.0", "a": "1.0.0"},
    "optionalDependencies": {"breaks": "1.0.0"},
    "allowScripts": {"breaks": true, "helper": true, "fails": true}})");
  Outcome o = runZelk({"install", "--json"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // tool, keeper, a, b, a@2, c, a@1 again (from the cache), breaks and
  // helper: 9 copies from 8 archives; the
  // helper's install script ran before the dropped package's failure.
  EXPECT_EQ(o.out, report(true, true, 9, 0, 1, 8, 1));

  EXPECT_EQ(sh("readlink node_modules/.bin/run-tool", t.path("p")).out, "../tool/bin/run.js\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/run-tool", t.path("p")).out, "run\n");
  EXPECT_EQ(t.read("p/node_modules/.bin/plain-tool"),
            "#!/bin/sh\nscript_dir=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\nexec node "
            "\"$script_dir\"/'../tool/bin/it'\\''s.js' \"$@\"\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/plain-tool x", t.path("p")).out, "plain x\n");
  EXPECT_EQ(sh("stat -c %a node_modules/tool/bin/it\\'s.js", t.path("p")).out, "644\n");

  EXPECT_FALSE(t.exists("p/node_modules/breaks"));
  EXPECT_FALSE(t.exists("p/node_modules/.bin/only-breaks"));
  EXPECT_FALSE(t.exists("p/node_modules/.bin/only-breaks.cmd"));
  EXPECT_EQ(sh("readlink node_modules/.bin/shared", t.path("p")).out, "../keeper/keep.js\n");

  EXPECT_TRUE(t.exists("p/node_modules/a/node_modules/b/node_modules/a/node_modules/c/node_modules/a/package.json"));
  EXPECT_FALSE(t.exists(
      "p/node_modules/a/node_modules/b/node_modules/a/node_modules/c/node_modules/a/node_modules/b/package.json"));
  Shell versions = sh(shellEnvironment(env) +
                          "node -e 'const r = require.resolve(\"a/package.json\", {paths: [require.resolve("
                          "\"a/node_modules/b/node_modules/a/node_modules/c/package.json\")]}); "
                          "console.log(require(r).version)'",
                      t.path("p"));
  EXPECT_EQ(versions.out, "1.0.0\n");

  // A trusted regular dependency whose script fails stops the install and
  // leaves the live tree exactly as it was.
  t.write("p/node_modules/mine.txt", "kept\n");
  std::string before = sh("find node_modules | sort", t.path("p")).out;
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"tool": "1.0.0", "fails": "1.0.0"},
    "allowScripts": {"fails": true}})");
  Outcome failed = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(failed.code, 4) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("dependency lifecycle fails: package fails: script \"preinstall\" failed"));
  EXPECT_EQ(sh("find node_modules | sort", t.path("p")).out, before);
  EXPECT_EQ(sh("ls -A", t.path("p")).out, "node_modules\npackage.json\nzelk.lock\n");
}

TEST(InstallEdgeTest, WorkspaceExecutablesFollowTheTreeAndMayBeBuiltLater) {
  TempTree t;
  HandMadeRegistry reg(t);
  reg.publish("dep", "1.0.0", "");
  Registry server(t.path("reg"));
  auto env = environment(t, server.url());
  t.write("m/package.json", R"({"name": "m", "private": true, "workspaces": ["packages/*"]})");
  t.write("m/packages/w/package.json", R"({"name": "w", "version": "1.0.0", "bin": {"wcli": "dist/cli.js"},
    "dependencies": {"dep": "1.0.0"}})");
  t.write("m/packages/u/package.json", R"({"name": "u", "version": "1.0.0", "dependencies": {"w": "workspace:*"}})");
  Outcome o = runZelk({"install"}, t.path("m"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "installed 1 packages and 3 workspace links (0 cache hits, 1 downloads)\n");
  EXPECT_EQ(sh("readlink node_modules/.bin/wcli", t.path("m")).out, "../w/dist/cli.js\n");
  EXPECT_EQ(sh("readlink node_modules/.bin/wcli", t.path("m/packages/u")).out, "../w/dist/cli.js\n");
  // Built after the install, the executable runs through both links.
  t.write("m/packages/w/dist/cli.js", "#!/usr/bin/env node\nconsole.log('built')\n");
  ASSERT_EQ(sh("chmod 755 packages/w/dist/cli.js", t.path("m")).code, 0);
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/wcli", t.path("m")).out, "built\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/wcli", t.path("m/packages/u")).out, "built\n");
}

}  // namespace
}  // namespace zelk::e2e

namespace zelk::e2e {
namespace {

// Every path of the tree below dir with its type, mode, link count, link
// text and content digest.
std::string treeListing(const TempTree& t, const std::string& dir) {
  return sh("find node_modules -printf '%p %y %m %n %l\\n' | sort && find node_modules -type f -print0 | sort -z | "
            "xargs -0 md5sum",
            t.path(dir))
      .out;
}

// A package placed at several places comes out at each exactly as its
// archive unpacks (modes, links, a second name of a file), also when the
// first copy belonged to an optional package that was dropped; the trees
// and reports equal those of the one-step-at-a-time install, for a first
// install and for a repeated one over a tree with files of the user.
TEST(InstallEdgeTest, RepeatedCopiesMatchTheSequentialInstall) {
  TempTree t;
  HandMadeRegistry reg(t);
  t.write("src/multi-1.0.0/package/lib/deep/empty/.keep", "");
  ASSERT_EQ(sh("cd src/multi-1.0.0/package && ln -s lib/deep link-to-deep && ln -s ../index.js lib/up && "
               "mkdir hollow && ln lib/deep/empty/.keep second-name",
               t.path())
                .code,
            0);
  reg.publish("multi", "1.0.0", R"(, "bin": {"multi": "cli.js"})",
              {{"cli.js*", "#!/usr/bin/env node\n"}, {"index.js", "module.exports = 1;\n"}, {"lib/deep/x.js", "x"}});
  reg.publish("zgone", "1.0.0", "");
  reg.publish("first", "1.0.0", R"(, "dependencies": {"multi": "1.0.0", "zgone": "1.0.0"})");
  reg.publish("x", "1.0.0", R"(, "dependencies": {"multi": "1.0.0"})");
  reg.publish("y", "1.0.0", R"(, "dependencies": {"multi": "1.0.0", "x": "1.0.0"})");
  Registry server(t.path("reg"));
  auto env = environment(t, server.url());
  auto sequential = env;
  sequential.push_back("ZELK_SEQUENTIAL_INSTALL=1");

  t.write("fast/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"x": "1.0.0", "y": "1.0.0"}, "optionalDependencies": {"first": "1.0.0"}})");
  Outcome locked = runZelk({"install", "--lockfile-only"}, t.path("fast"), env);
  ASSERT_EQ(locked.code, 0) << locked.err;
  // The archive of zgone is no longer served: first fails and is dropped
  // with the first copy of multi inside it.
  ASSERT_EQ(sh("rm reg/tarballs/zgone/-/zgone-1.0.0.tgz && cp -r fast slow", t.path()).code, 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Outcome fast = runZelk({"install", "--json", "--cache", t.path("cache-fast")}, t.path("fast"), env);
    Outcome slow = runZelk({"install", "--json", "--cache", t.path("cache-slow")}, t.path("slow"), sequential);
    ASSERT_EQ(fast.code, 0) << fast.err;
    ASSERT_EQ(slow.code, 0) << slow.err;
    EXPECT_EQ(fast.out, slow.out);
    // first and its multi (both dropped), x, multi, y, multi, y's x and its
    // multi: eight copies of four archives.
    EXPECT_EQ(fast.out, round == 0 ? report(false, false, 8, 0, 4, 4, 0) : report(false, false, 8, 0, 8, 0, 0));
    EXPECT_EQ(treeListing(t, "fast"), treeListing(t, "slow"));
    EXPECT_FALSE(t.exists("fast/node_modules/first"));
    for (const char* copy : {"x/node_modules/multi", "y/node_modules/multi", "y/node_modules/x/node_modules/multi"}) {
      std::string dir = "node_modules/" + std::string(copy);
      EXPECT_EQ(sh("stat -c '%a %h' cli.js index.js second-name && readlink link-to-deep lib/up && ls -A hollow",
                   t.path("fast/" + dir))
                    .out,
                "755 1\n644 1\n644 2\nlib/deep\n../index.js\n")
          << copy;
    }
    EXPECT_EQ(sh("ls -A", t.path("fast")).out, "node_modules\npackage.json\nzelk.lock\n");
    // The next round installs over a tree holding the user's own files.
    for (const char* dir : {"fast", "slow"}) {
      t.write(std::string(dir) + "/node_modules/notes.txt", "mine\n");
      t.write(std::string(dir) + "/node_modules/x/node_modules/notes.txt", "gone with x\n");
    }
  }
  EXPECT_EQ(t.read("fast/node_modules/notes.txt"), "mine\n");
}

}  // namespace
}  // namespace zelk::e2e
