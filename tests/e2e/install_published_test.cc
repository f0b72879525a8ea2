// zelk install on packages as the registry serves them: archives whose top
// directory is not "package", required peers that nothing provides,
// providers outside a peer range, dist-tag and alias values, values no
// reader understands, and bundled dependencies. Real archives come from the
// fixture registry; the peer chains and bundles are made here.

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Every file with its digest and every link with its target.
// The version in the package.json at dir below project, as node reads it,
// with its line feed.
std::string installedVersion(const std::string& project, const std::string& dir) {
  return sh("node -p 'require(\"./" + dir + "/package.json\").version'", project).out;
}

std::string treeListing(const std::string& dir) {
  return sh("(find node_modules -type l -printf '%p -> %l\\n'; find node_modules -type f -exec md5sum {} +) | sort",
            dir)
      .out;
}

// Node's own lookup from each installed package's real directory finds
// what the package declares, and nothing else through .zelk.
void expectTreeChecks(const std::string& dir, const std::vector<std::string>& env) {
  EXPECT_THAT(checkIsolation(env, dir), MatchesRegex("checked [0-9]+ packages\n"));
}

// A second install from an empty cache writes the same lockfile, and the
// frozen lockfile rebuilds the same tree without any registry.
void expectReproducible(const TempTree& t, const std::string& project, std::vector<std::string> env) {
  std::string lock = t.read(project + "/zelk.lock");
  std::string tree = treeListing(t.path(project));
  ASSERT_EQ(sh("mkdir again && cp '" + t.path(project) + "/package.json' again/", t.path()).code, 0);
  std::vector<std::string> fresh = env;
  for (std::string& e : fresh) {
    if (e.starts_with("XDG_CACHE_HOME=")) e = "XDG_CACHE_HOME=" + t.path("xdg-again");
  }
  Outcome again = runZelk({"install"}, t.path("again"), fresh);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(t.read("again/zelk.lock"), lock);

  ASSERT_EQ(sh("rm -rf node_modules", t.path(project)).code, 0);
  std::vector<std::string> offline = env;
  for (std::string& e : offline) {
    if (e.find("_REGISTRY=") != std::string::npos || e.find("_registry=") != std::string::npos) {
      e = e.substr(0, e.find('=') + 1) + "http://127.0.0.1:9/";
    }
  }
  Outcome frozen = runZelk({"install", "--frozen-lockfile", "--offline"}, t.path(project), offline);
  ASSERT_EQ(frozen.code, 0) << frozen.err;
  EXPECT_EQ(frozen.err, "");
  EXPECT_EQ(treeListing(t.path(project)), tree);
  EXPECT_EQ(t.read(project + "/zelk.lock"), lock);
}

class InstallPublishedTest : public HandMadeRegistryTest {};

TEST_F(InstallPublishedTest, ArchivesUnderAnyTopDirectory) {
  // "node v20.19/", "node/" and "ejs-v3.1.10/", with ejs's own closure.
  for (const char* name : {"@types/node", "undici-types", "ejs", "jake", "async", "filelist", "minimatch",
                           "brace-expansion", "balanced-match", "picocolors"}) {
    reg.copyFixture(name);
  }
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"@types/node": "20.19.43", "node26": "npm:@types/node@26.6.12", "ejs": "3.1.10"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(t.exists("p/node_modules/@types/node/index.d.ts"));
  EXPECT_TRUE(t.exists("p/node_modules/.zelk/@types+node@20.19.43/node_modules/undici-types/index.d.ts"));
  EXPECT_THAT(t.read("p/node_modules/node26/package.json"), HasSubstr("\"version\": \"26.6.12\""));
  EXPECT_FALSE(t.exists("p/node_modules/ejs/ejs-v3.1.10"));
  Shell rendered = sh(shellEnvironment(env) + "node -e 'console.log(require(\"ejs\").render(\"<%= 6 * 7 %>\"))' && "
                                              "node_modules/.bin/ejs --version",
                      t.path("p"));
  EXPECT_EQ(rendered.out, "42\n3.1.10\n");
  expectTreeChecks(t.path("p"), env);
  expectReproducible(t, "p", env);
}

// Archives that name a file twice (agent-base: "package/./dist/index.js"
// and "package/dist/index.js"), old manifests with objects among their
// scripts (alce: "blanket": {...}) and versions with build metadata
// install, with and without scripts; a
// bin value that is no string, or a bin name too long for a file name, is
// skipped with a warning, as is an approved
// install script that is no string.
TEST_F(InstallPublishedTest, DuplicateEntriesAndOddManifests) {
  for (const char* name : {"agent-base", "alce", "esprima", "estraverse"}) reg.copyFixture(name);
  const std::string longBin(300, 'l');
  reg.publish("odd-bin", "1.0.0",
              R"(, "bin": {"good": "good.js", "bad": {"path": "bad.js"}, ")" + longBin +
                  R"(": "good.js"}, "scripts": {"postinstall": ["node", "x.js"]})",
              {{"good.js*", "#!/usr/bin/env node\nconsole.log('good')\n"}, {"bad.js", ""}});
  // The archive's version carries build metadata the document does not
  // (ntypescript@1.201706190042.1 is published so).
  reg.publish("built", "1.0.0", "", {{"package.json", R"({"name": "built", "version": "1.0.0+a2776648"})"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "allowScripts": {"odd-bin": true},
    "dependencies": {"agent-base": "7.1.4", "alce": "1.2.0", "odd-bin": "1.0.0", "built": "1.0.0"}})");
  for (bool scripts : {false, true}) {
    SCOPED_TRACE(scripts ? "with scripts" : "--ignore-scripts");
    std::vector<std::string> args{"install"};
    if (!scripts) args.push_back("--ignore-scripts");
    ASSERT_EQ(sh("rm -rf node_modules zelk.lock", t.path("p")).code, 0);
    Outcome o = runZelk(args, t.path("p"), env);
    ASSERT_EQ(o.code, 0) << o.err;
    std::string warnings = "zelk: warning: package odd-bin@1.0.0 field \"bin.bad\" is not a string; skipped\n";
    if (scripts) warnings += "zelk: warning: package odd-bin@1.0.0 script \"postinstall\" is not a string; it does not run\n";
    EXPECT_THAT(o.err, HasSubstr(warnings));
    EXPECT_THAT(o.err, HasSubstr("zelk: warning: package odd-bin@1.0.0 bin name \"" + longBin.substr(0, 32) +
                                 "\"... of 300 bytes is too long; skipped\n"));
    EXPECT_THAT(o.err, Not(HasSubstr("blanket")));
    Shell loaded = sh(shellEnvironment(env) + "node -e 'const {Agent} = require(\"agent-base\"); "
                                              "console.log(typeof Agent, typeof require(\"alce\").parse)' && "
                                              "node_modules/.bin/good",
                      t.path("p"));
    EXPECT_EQ(loaded.out, "function function\ngood\n");
    EXPECT_FALSE(t.exists("p/node_modules/.bin/bad"));
  }
}

// A version is chosen so that peers fit when one in range does, as npm
// chooses: typedoc's peer holds typescript below the newest, and the plugin
// whose newest release wants a typescript the tree lacks takes the release
// before it.
TEST_F(InstallPublishedTest, VersionsChosenSoThatPeersFit) {
  reg.publish("typescript", "5.4.5", "");
  reg.publish("typescript", "5.9.3", "");
  reg.publish("typedoc", "0.25.13", R"(, "peerDependencies": {"typescript": "4.6.x || 4.7.x || 4.8.x || 4.9.x || 5.0.x || 5.1.x || 5.2.x || 5.3.x || 5.4.x"})");
  reg.publish("eslint-plugin", "1.6.27", R"(, "peerDependencies": {"typescript": ">=5.0.0"})");
  reg.publish("eslint-plugin", "1.6.28", R"(, "peerDependencies": {"typescript": ">=6.0.0"})");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"typedoc": "0.25.13", "typescript": "^5.0.0", "eslint-plugin": "^1.6.0"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto version = [&](const std::string& dir) { return installedVersion(t.path("p"), "node_modules/" + dir); };
  EXPECT_EQ(version("typescript"), "5.4.5\n");
  EXPECT_EQ(version("eslint-plugin"), "1.6.27\n");
}

// An install that fails while unpacking leaves zelk.lock as it was, and
// names the package and the path inside it, never the staging directory.
TEST_F(InstallPublishedTest, FailedInstallKeepsTheLockfile) {
  reg.publish("fine", "1.0.0", "");
  reg.publish("clash", "1.0.0", "", {{"lib/index.js", "x"}});
  // Its archive then names lib/index.js once more, as a directory, and the
  // registry's integrity is that of the new archive.
  ASSERT_EQ(sh("mkdir -p again/package/lib/index.js && echo y > again/package/lib/index.js/inner.js && "
               "tar czf reg/tarballs/clash/-/clash-1.0.0.tgz -C src/clash-1.0.0 package -C ../../again package && "
               "python3 -c 'import hashlib,base64,json; t=open(\"reg/tarballs/clash/-/clash-1.0.0.tgz\",\"rb\").read(); "
               "p=\"reg/packuments/clash.json\"; d=json.load(open(p)); "
               "d[\"versions\"][\"1.0.0\"][\"dist\"][\"integrity\"]=\"sha512-\"+base64.b64encode(hashlib.sha512(t).digest()).decode(); "
               "json.dump(d, open(p,\"w\"))'",
               t.path())
                .code,
            0);
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"fine": "1.0.0"}})");
  Outcome first = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(first.code, 0) << first.err;
  std::string lock = t.read("p/zelk.lock");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"fine": "1.0.0", "clash": "1.0.0"}})");
  Outcome failed = runZelk({"install"}, t.path("p"), env);
  ASSERT_NE(failed.code, 0);
  EXPECT_EQ(failed.err,
            "zelk: error: install importer . dependency clash: extract clash@1.0.0: mkdir lib/index.js: not a directory\n");
  EXPECT_EQ(t.read("p/zelk.lock"), lock);
  EXPECT_TRUE(t.exists("p/node_modules/fine/package.json"));
  EXPECT_FALSE(t.exists("p/node_modules/clash"));
}

TEST_F(InstallPublishedTest, PeersTagsAliasesAndBundlesAsPublished) {
  // eslint-config-standard asks for four peers, one with a trailing blank
  // in its range ("^15.0.0 || ^16.0.0 "). Stand-ins of the peers are made
  // here; the project provides one of them in a version out of range.
  reg.copyFixture("eslint-config-standard");
  reg.publish("eslint", "8.57.0", "");
  reg.publish("eslint-plugin-import", "2.29.1", R"(, "peerDependencies": {"eslint": "^7.2.0 || ^8"})");
  reg.publish("eslint-plugin-n", "16.0.0", R"(, "peerDependencies": {"eslint": ">=7.0.0"})");
  reg.publish("eslint-plugin-n", "17.0.0", R"(, "peerDependencies": {"eslint": ">=8.23.0"})");
  reg.publish("eslint-plugin-promise", "5.0.0", "");
  reg.publish("eslint-plugin-promise", "6.1.1", "");
  // A dependency by dist-tag (latest is 1.0.0, published last), an
  // optional dependency no reader understands, and a required peer given
  // as an alias.
  reg.publish("helper", "2.0.0", "", {{"index.js", "module.exports = 2\n"}});
  reg.publish("helper", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  reg.publish("tagged", "1.0.0",
              R"(, "dependencies": {"helper": "latest"}, "optionalDependencies": {"gitdep": "catalog:"})",
              {{"index.js", "module.exports = require('helper')\n"}});
  reg.publish("aliased-peer", "1.0.0", R"(, "peerDependencies": {"native": "npm:helper@^2"})",
              {{"index.js", "module.exports = require('native')\n"}});
  // A package that ships its dependency "inner" (with an executable)
  // inside its own archive; the registry's newer inner must not replace it.
  reg.publish("inner", "1.5.0", "");
  reg.publish("bundler", "1.0.0", R"(, "dependencies": {"inner": "^1.0.0"}, "bundleDependencies": ["inner"])",
              {{"index.js", "module.exports = require('inner')\n"},
               {"node_modules/inner/package.json",
                R"({"name": "inner", "version": "1.0.0", "bin": {"inner-cli": "cli.js"}})"},
               {"node_modules/inner/index.js", "module.exports = 'bundled'\n"},
               {"node_modules/inner/cli.js*", "#!/usr/bin/env node\nconsole.log('inner cli')\n"}});
  reg.publish("broken", "1.0.0", R"(, "dependencies": {"x": "git+https://host/x y.git"})");
  reg.publish("via", "1.0.0", R"(, "dependencies": {"broken": "1.0.0"})");
  serve();

  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"eslint-config-standard": "17.1.0", "eslint-plugin-promise": "5.0.0",
      "tagged": "1.0.0", "aliased-peer": "1.0.0", "bundler": "1.0.0"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err,
            "zelk: warning: eslint-config-standard@17.1.0 wants peer eslint-plugin-promise@^6.0.0; eslint-plugin-promise@5.0.0 is installed\n"
            "zelk: warning: tagged@1.0.0 optional dependency gitdep: unsupported specifier \"catalog:\"; skipped\n");
  auto version = [&](const std::string& dir) { return installedVersion(t.path("p"), dir); };
  // The missing peers sit beside the package that asks for them, in the
  // highest version every range accepts.
  EXPECT_EQ(version("node_modules/eslint"), "8.57.0\n");
  EXPECT_EQ(version("node_modules/eslint-plugin-import"), "2.29.1\n");
  EXPECT_EQ(version("node_modules/eslint-plugin-n"), "16.0.0\n");
  EXPECT_EQ(version("node_modules/eslint-plugin-promise"), "5.0.0\n");
  EXPECT_EQ(version("node_modules/native"), "2.0.0\n");
  EXPECT_EQ(version("node_modules/.zelk/tagged@1.0.0/node_modules/helper"), "1.0.0\n");
  EXPECT_FALSE(t.exists("p/node_modules/.zelk/tagged@1.0.0/node_modules/gitdep"));
  EXPECT_EQ(version("node_modules/bundler/node_modules/inner"), "1.0.0\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p 'require(\"tagged\") + \" \" + require(\"aliased-peer\") + \" \" + "
                                       "require(\"bundler\")' && node_modules/bundler/node_modules/.bin/inner-cli",
               t.path("p"))
                .out,
            "1 2 bundled\ninner cli\n");
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"autoInstalledPeers\": {\n        \"eslint\": {\n          \"specifier\": \"^8.0.1\","));
  EXPECT_THAT(lock, HasSubstr("\"native\": {\n          \"specifier\": \"npm:helper@^2\",\n          \"resolution\": "
                              "\"helper@2.0.0\",\n          \"alias\": \"helper\"\n"));
  EXPECT_EQ(lock.find("inner@1.5.0"), std::string::npos);
  expectTreeChecks(t.path("p"), env);
  expectReproducible(t, "p", env);

  // A required dependency that no reader understands stops the install,
  // naming the way to the package, the value and the white space in it.
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"via": "1.0.0"}})");
  Outcome failed = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, HasSubstr("via@1.0.0 > broken@1.0.0 dependency x: unsupported specifier \"git+https://host/x y.git\": it contains white space\n"));
}

}  // namespace
}  // namespace zelk::e2e
