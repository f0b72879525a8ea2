// Dependency values as projects write them: values zelk does not install
// keep a project's scripts and packing working and stop only an install;
// plain ranges between workspace packages link the workspace package;
// dist-tags install the version the registry's tag names; local
// directories inside the root and link: values link in place, file:
// directories outside it, archive files and archive URLs install as
// packages.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

class InstallSourcesTest : public HandMadeRegistryTest {
 protected:
  // Installing again keeps the lockfile byte for byte; with the trees
  // removed, the lockfile alone puts them back, frozen and offline.
  void expectReproduced(const std::string& project, const std::string& lock, const std::string& trees) {
    Outcome again = runZelk({"install"}, t.path(project), env);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(t.read(project + "/zelk.lock"), lock);
    ASSERT_EQ(sh("rm -rf " + trees, t.path(project)).code, 0);
    std::vector<std::string> offline = environment(t, "http://127.0.0.1:9/");
    Outcome frozen = runZelk({"install", "--frozen-lockfile", "--offline"}, t.path(project), offline);
    ASSERT_EQ(frozen.code, 0) << frozen.err;
    EXPECT_EQ(t.read(project + "/zelk.lock"), lock);
  }

  // The package.json that `zelk pack` writes into the archive of dir.
  std::string packed(const std::string& dir) {
    Outcome o = runZelk({"pack", "--destination", t.path("out")}, t.path(dir), env);
    EXPECT_EQ(o.code, 0) << o.err;
    return sh("for f in '" + t.path("out") + "'/*.tgz; do tar xzf \"$f\" -O package/package.json; done; rm -rf '" +
                  t.path("out") + "'",
              t.path())
        .out;
  }
};

TEST_F(InstallSourcesTest, ValuesZelkDoesNotInstallStopOnlyTheInstall) {
  reg.publish("unused", "1.0.0", "");
  serve();
  const std::string deps = R"({"eslint": "file:.", "mocha": "./test/fixtures", "io": "github:socketio/socket.io",
      "webpack": "git+https://host/webpack.git#v5", "vue": "catalog:", "t": "https://host/t.tgz"})";
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"hi": "echo hello"},
    "dependencies": )" + deps + "}\n");
  Outcome run = runZelk({"run", "hi"}, t.path("p"), env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hello\n");
  EXPECT_EQ(run.err, "\n> p@1.0.0 hi\n> echo hello\n");
  // Packed as written, as npm packs them.
  EXPECT_THAT(packed("p"), HasSubstr(R"("dependencies": {
    "eslint": "file:.",
    "io": "github:socketio/socket.io",
    "mocha": "./test/fixtures",
    "t": "https://host/t.tgz",
    "vue": "catalog:",
    "webpack": "git+https://host/webpack.git#v5"
  },)"));

  Outcome install = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.err, "zelk: error: install importer . dependency vue: unsupported dependency source \"catalog:\"\n");
  EXPECT_FALSE(t.exists("p/zelk.lock"));
  EXPECT_FALSE(t.exists("p/node_modules"));
}

TEST_F(InstallSourcesTest, RootValuesAreTrimmedAsPublishedOnesAre) {
  // A root manifest copying eslint-config-standard's peers, the trailing
  // blank of "^15.0.0 || ^16.0.0 " with them.
  reg.copyFixture("eslint-config-standard");
  reg.publish("eslint", "8.57.0", "");
  reg.publish("eslint-plugin-import", "2.29.1", "");
  reg.publish("eslint-plugin-n", "16.0.0", "");
  reg.publish("eslint-plugin-promise", "6.1.1", "");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"eslint-config-standard": "17.1.0"},
    "devDependencies": {"eslint": "^8.0.1", "eslint-plugin-import": "^2.25.2",
      "eslint-plugin-n": "^15.0.0 || ^16.0.0 ", "eslint-plugin-promise": "^6.0.0"},
    "peerDependencies": {"eslint-plugin-n": "^15.0.0 || ^16.0.0 "}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"eslint-plugin-n\": {\n          \"specifier\": \"^15.0.0 || ^16.0.0\",\n"));
  EXPECT_EQ(sh("node -p 'require(\"./node_modules/eslint-plugin-n/package.json\").version'", t.path("p")).out,
            "16.0.0\n");
  Outcome again = runZelk({"install", "--frozen-lockfile"}, t.path("p"), env);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(t.read("p/zelk.lock"), lock);
}

TEST_F(InstallSourcesTest, PlainRangesLinkWorkspacePackagesAndTagsNameVersions) {
  reg.publish("left-pad", "1.3.0", "", {{"index.js", "module.exports = 'registry'\n"}});
  reg.publish("left-pad", "99.0.0", "", {{"index.js", "module.exports = 'registry 99'\n"}});
  // latest names 1.0.0, published last.
  reg.publish("helper", "2.0.0", "", {{"index.js", "module.exports = 2\n"}});
  reg.publish("helper", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  serve();
  t.write("m/package.json", R"({"name": "m", "private": true, "workspaces": ["packages/*"],
    "devDependencies": {"left-pad": "*"}})");
  t.write("m/packages/left-pad/package.json", R"({"name": "left-pad", "version": "99.0.0"})");
  t.write("m/packages/left-pad/index.js", "module.exports = 'local'\n");
  t.write("m/packages/wrap/package.json", R"({"name": "wrap", "version": "1.0.0",
    "dependencies": {"left-pad": "^1.0.0"}})");
  t.write("m/packages/wrap/index.js", "module.exports = require('left-pad')\n");
  t.write("m/packages/app/package.json", R"({"name": "app", "version": "1.0.0",
    "dependencies": {"left-pad": "^99.0.0", "wrap": "workspace:^", "helper": "latest"}})");
  Outcome o = runZelk({"install"}, t.path("m"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");

  // In range, the workspace package; out of range, the registry's.
  Shell app = sh(shellEnvironment(env) + "node -p 'require(\"left-pad\") + \" \" + require(\"wrap\") + \" \" + "
                                         "require(\"helper\")'",
                 t.path("m/packages/app"));
  EXPECT_EQ(app.out, "local registry 1\n");
  EXPECT_EQ(sh("readlink node_modules/left-pad", t.path("m")).out, "../packages/left-pad\n");
  std::string lock = t.read("m/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"left-pad\": {\n          \"specifier\": \"^99.0.0\",\n          \"resolution\": "
                              "\"workspace:packages/left-pad\"\n"));
  EXPECT_THAT(lock, HasSubstr("\"helper\": {\n          \"specifier\": \"latest\",\n          \"resolution\": "
                              "\"helper@1.0.0\"\n"));
  EXPECT_EQ(lock.find("left-pad@99.0.0\""), std::string::npos);
  EXPECT_EQ(checkIsolation(env, t.path("m")), "checked 2 packages\n");

  // The lockfile keeps the tag's version after the tag moves on.
  reg.publish("helper", "3.0.0", "", {{"index.js", "module.exports = 3\n"}});
  expectReproduced("m", lock, "node_modules packages/*/node_modules");
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p 'require(\"left-pad\") + require(\"helper\")'", t.path("m/packages/app"))
                .out,
            "local1\n");

  // Packed, a plain range and a tag stay as written; workspace: is rewritten.
  std::string manifest = packed("m/packages/app");
  EXPECT_THAT(manifest, HasSubstr(R"("dependencies": {
    "helper": "latest",
    "left-pad": "^99.0.0",
    "wrap": "^1.0.0"
  },)"));
}

// Every local source and an archive URL in one project: the project's
// scripts run before any install; the install links the directories,
// installs the archives, records each source, and reproduces the same tree
// from the lockfile alone, offline.
TEST_F(InstallSourcesTest, LocalDirectoriesArchiveFilesAndURLsInstall) {
  reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 'dep'\n"}});
  // Served by the registry server, named by its URL; its own dependency
  // is another archive URL, which a published package may name.
  reg.publish("leaf", "1.0.0", "", {{"index.js", "module.exports = 'leaf'\n"}});
  serve();
  const std::string leafURL = url() + "leaf/-/leaf-1.0.0.tgz";
  reg.publish("remote", "1.0.0", R"(, "dependencies": {"dep": "^1.0.0", "leaf": ")" + leafURL + R"("})",
              {{"index.js", "module.exports = 'remote+' + require('dep') + '+' + require('leaf')\n"}});
  const std::string remoteURL = url() + "remote/-/remote-1.0.0.tgz";

  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"hi": "echo hello"},
    "dependencies": {"a": "file:libs/a", "b": "link:../outside/b", "c": "file:./c-1.0.0.tgz",
      "remote": ")" + remoteURL + R"(", "self": "file:."},
    "devDependencies": {"mocha": "./test/mocha"}})");
  // Inside the root: its own dependencies go into its own node_modules,
  // its archive file named from where it lies.
  t.write("p/libs/a/package.json", R"({"name": "a", "version": "1.0.0",
    "dependencies": {"dep": "^1.0.0", "c": "file:../../c-1.0.0.tgz"}})");
  t.write("p/libs/a/index.js", "module.exports = 'a+' + require('dep') + '+' + require('c')\n");
  t.write("p/test/mocha/package.json", R"({"name": "mocha", "version": "10.0.0"})");
  t.write("p/test/mocha/index.js", "module.exports = 'mocha'\n");
  // Outside the root: linked only.
  t.write("outside/b/package.json", R"({"name": "b", "version": "1.0.0"})");
  t.write("outside/b/index.js", "module.exports = 'b'\n");
  t.write("src/c/package/package.json", R"({"name": "c", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  t.write("src/c/package/index.js", "module.exports = 'c+' + require('dep')\n");
  ASSERT_EQ(sh("tar czf p/c-1.0.0.tgz -C src/c package", t.path()).code, 0);

  Outcome run = runZelk({"run", "hi"}, t.path("p"), env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hello\n");
  EXPECT_EQ(run.err, "\n> p@1.0.0 hi\n> echo hello\n");

  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string load =
      "node -p '[\"a\", \"b\", \"c\", \"remote\", \"mocha\", \"self/package.json\"].map(n => "
      "typeof require(n) === \"string\" ? require(n) : require(n).name).join(\" \")'";
  const std::string loaded = "a+dep+c+dep b c+dep remote+dep+leaf mocha p\n";
  EXPECT_EQ(sh(shellEnvironment(env) + load, t.path("p")).out, loaded);
  EXPECT_EQ(sh("readlink node_modules/b", t.path("p")).out, "../../outside/b\n");
  EXPECT_FALSE(t.exists("outside/b/node_modules"));
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr(R"("a": {
          "specifier": "file:libs/a",
          "resolution": "link:libs/a"
        },)"));
  EXPECT_THAT(lock, HasSubstr(R"("b": {
          "specifier": "link:../outside/b",
          "resolution": "link:../outside/b"
        },)"));
  EXPECT_THAT(lock, HasSubstr(R"("resolved": "c-1.0.0.tgz",)"));
  EXPECT_THAT(lock, HasSubstr(R"("source": "file",)"));
  EXPECT_THAT(lock, HasSubstr("\"resolved\": \"" + leafURL + "\",\n      \"integrity\": \"sha512-"));
  EXPECT_THAT(lock, HasSubstr(R"("source": "tarball",)"));
  EXPECT_THAT(lock, HasSubstr(R"("libs/a": {)"));
  EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 4 packages\n");
  // Listed from the lockfile, a local directory shows where it lies.
  Outcome listed = runZelk({"ls"}, t.path("p"), env);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\n  a (link:libs/a)\n  b (link:../outside/b)\n  c@1.0.0\n"));

  expectReproduced("p", lock, "node_modules libs/a/node_modules");
  EXPECT_EQ(sh(shellEnvironment(env) + load, t.path("p")).out, loaded);

  // An archive file that changed after it was locked is refused.
  ASSERT_EQ(sh("echo changed > src/c/package/extra.txt && tar czf p/c-1.0.0.tgz -C src/c package && rm -rf "
               "xdg p/node_modules",
               t.path())
                .code,
            0);
  Outcome changed = runZelk({"install", "--frozen-lockfile"}, t.path("p"), env);
  EXPECT_EQ(changed.code, 1);
  EXPECT_THAT(changed.err, HasSubstr("archive c-1.0.0.tgz changed since it was locked"));

  // Packed, the local values stay as written.
  EXPECT_THAT(packed("p"), HasSubstr(R"("dependencies": {
    "a": "file:libs/a",
    "b": "link:../outside/b",
    "c": "file:./c-1.0.0.tgz",)"));
}

// A file: directory outside the root is installed from the files it
// would pack, as a package with its own dependencies, and nothing is
// written beside it; a change of those files installs it again under the
// same key.
TEST_F(InstallSourcesTest, FileDirectoriesOutsideTheRootInstallTheirPackedFiles) {
  reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 'dep'\n"}});
  serve();
  t.write("outside/lib/package.json", R"({"name": "lib", "version": "1.0.0", "files": ["index.js"],
    "dependencies": {"dep": "^1.0.0"}})");
  t.write("outside/lib/index.js", "module.exports = 'lib+' + require('dep')\n");
  t.write("outside/lib/notes.txt", "not packed\n");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"lib": "file:../outside/lib"}})");
  const std::string files = "find outside | sort";
  const std::string before = sh(files, t.path()).out;

  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string load = shellEnvironment(env) + "node -p 'require(\"lib\")'";
  EXPECT_EQ(sh(load, t.path("p")).out, "lib+dep\n");
  EXPECT_EQ(sh(files, t.path()).out, before);
  EXPECT_FALSE(t.exists("p/node_modules/lib/notes.txt"));
  EXPECT_THAT(sh("readlink node_modules/lib", t.path("p")).out, HasSubstr(".zelk/lib@1.0.0"));
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr(R"("resolved": "../outside/lib",)"));
  EXPECT_THAT(lock, HasSubstr(R"("source": "directory",)"));
  EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 2 packages\n");
  expectReproduced("p", lock, "node_modules");

  t.write("outside/lib/index.js", "module.exports = 'lib2+' + require('dep')\n");
  o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sh(load, t.path("p")).out, "lib2+dep\n");
  std::string changed = t.read("p/zelk.lock");
  EXPECT_NE(changed, lock);
  auto key = [](const std::string& text) {
    size_t at = text.find("\"lib@1.0.0(");
    return text.substr(at, text.find('"', at + 1) - at);
  };
  EXPECT_EQ(key(changed), key(lock));
  EXPECT_EQ(sh(files, t.path()).out, before);
}

// A published package names nothing on the user's machine: a local path
// among its dependencies stops the install, naming the way to it.
// A local directory that does not exist yet is recorded as a link, with a
// warning, and stops only an install that must place it.
TEST_F(InstallSourcesTest, MissingLocalDirectoriesAreRecorded) {
  env = environment(t, "http://127.0.0.1:9/");  // no registry is asked
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"inside": "file:./inside", "outside": "file:../outside"}})");
  Outcome o = runZelk({"install", "--lockfile-only"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err,
            "zelk: warning: importer . dependency inside: local directory ./inside does not exist; recorded as a link\n"
            "zelk: warning: importer . dependency outside: local directory ../outside does not exist; recorded as a "
            "link\n");
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"resolution\": \"link:inside\""));
  EXPECT_THAT(lock, HasSubstr("\"resolution\": \"link:../outside\""));

  o = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("install importer . dependency inside: local directory inside does not exist"));
  EXPECT_FALSE(t.exists("p/node_modules"));

  t.write("p/inside/package.json", R"({"name": "inside", "version": "1.0.0"})");
  t.write("outside/package.json", R"({"name": "outside", "version": "1.0.0"})");
  o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(t.exists("p/node_modules/inside/package.json"));
  EXPECT_TRUE(t.exists("p/node_modules/outside/package.json"));
}

// Links are relative, so a copy of a project is whole; the up-to-date
// check reads the links of the dependencies and puts back the ones that
// lead elsewhere (an older absolute link into another copy, another tool's
// layout) without --force.
TEST_F(InstallSourcesTest, TheUpToDateCheckReadsTheLinks) {
  reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 'dep'\n"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "private": true, "workspaces": ["packages/*"],
    "dependencies": {"w": "workspace:*", "dep": "^1.0.0"}})");
  t.write("p/packages/w/package.json", R"({"name": "w", "version": "1.0.0"})");
  t.write("p/packages/w/index.js", "module.exports = 'w in ' + __dirname\n");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string load = shellEnvironment(env) + "node -p 'require(\"w\") + \" \" + require(\"dep\")'";
  ASSERT_EQ(sh("cp -a p copy", t.path()).code, 0);
  o = runZelk({"install"}, t.path("copy"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sh(load, t.path("copy")).out, "w in " + t.path("copy/packages/w") + " dep\n");

  struct row {
    const char* what;
    std::string change;
  };
  for (const row& r : std::vector<row>{
           {"an absolute link into the original", "ln -sfn '" + t.path("p/packages/w") + "' node_modules/w"},
           {"another tool's layout", "mkdir -p node_modules/.other/dep && cp -a node_modules/dep/. node_modules/.other/dep && "
                                     "rm node_modules/dep && ln -s .other/dep node_modules/dep"},
           {"a link where the hidden directory was", "mv node_modules/.zelk ../hidden && ln -s ../hidden node_modules/.zelk"},
       }) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(sh(r.change, t.path("copy")).code, 0);
    o = runZelk({"install"}, t.path("copy"), env);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, ::testing::Not(::testing::StartsWith("up to date")));
    EXPECT_EQ(sh("readlink node_modules/w node_modules/dep", t.path("copy")).out,
              "../packages/w\n.zelk/dep@1.0.0/node_modules/dep\n");
    EXPECT_TRUE(sh("test -d node_modules/.zelk && ! test -L node_modules/.zelk", t.path("copy")).code == 0);
    o = runZelk({"install"}, t.path("copy"), env);
    EXPECT_THAT(o.out, ::testing::StartsWith("up to date"));
  }
}

// One package's files are bounded; .npmrc raises the bound, and the
// message names the package and its size.
TEST_F(InstallSourcesTest, UnpackedSizeIsBounded) {
  env = environment(t, "http://127.0.0.1:9/");  // no registry is asked
  t.write("src/big/package/package.json", R"({"name": "big", "version": "1.0.0"})");
  t.write("p/package.json", R"({"name": "p", "dependencies": {"big": "file:./big-1.0.0.tgz"}})");
  ASSERT_EQ(sh("head -c 4000 /dev/zero > src/big/package/zeros && tar czf p/big-1.0.0.tgz -C src/big package",
               t.path()).code,
            0);
  t.write("p/.npmrc", "max-unpacked-size=2k\n");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("dependency big: extract big@1.0.0("));
  EXPECT_THAT(o.err, HasSubstr("): package unpacks to 3.9 KiB, more than the 2.0 KiB allowed (max-unpacked-size)\n"));
  EXPECT_FALSE(t.exists("p/node_modules/big/zeros"));

  t.write("p/.npmrc", "max-unpacked-size=8k\n");
  o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(t.exists("p/node_modules/big/zeros"));
}

TEST_F(InstallSourcesTest, PublishedLocalPathsAreRefused) {
  reg.publish("local", "1.0.0", R"(, "dependencies": {"x": "file:../x"})");
  reg.publish("via", "1.0.0", R"(, "dependencies": {"local": "1.0.0"})");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"via": "1.0.0"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "zelk: error: resolve via@1.0.0 > local@1.0.0 dependency x: a published package cannot depend on local path \"file:../x\"\n");
  EXPECT_FALSE(t.exists("p/zelk.lock"));
}

// Secrets in an archive URL, or in the registry's URL, are never shown:
// the URL is refused, or its query dropped, naming it without them.
TEST_F(InstallSourcesTest, SecretsInURLsAreNeverShown) {
  reg.publish("dep", "1.0.0", "");
  serve();
  const std::string host = url().substr(7);  // 127.0.0.1:port/
  const std::vector<std::string> refused = {"http://user:URLPASS@" + host + "x.tgz", url() + "x.tgz?token=QSECRET",
                                            "https://" + host + "x.tgz#QSECRET"};
  for (const std::string& dep : refused) {
    SCOPED_TRACE(dep);
    t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"x": ")" + dep + "\"}}");
    Outcome o = runZelk({"install"}, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("carries credentials, a query or a fragment"));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("URLPASS")));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("SECRET")));
  }
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  std::vector<std::string> queried = environment(t, url() + "?token=QSECRET");
  Outcome o = runZelk({"install"}, t.path("p"), queried);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("zelk: warning: NPM_CONFIG_REGISTRY: the query of registry URL " + url() +
                               " is dropped: zelk sends no query to a registry\n"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(t.read("p/zelk.lock"), ::testing::Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace zelk::e2e
