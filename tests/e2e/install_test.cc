// zelk install as a user runs it, against the project's fixture registry
// served on 127.0.0.1: real projects installed, run under node, checked
// from node's side, installed again from the cache, and hand-made packages that fail in
// the ways an install must survive.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstallTest : public ::testing::Test {
 protected:
  Registry registry{kSource + "/tests/fixtures/registry"};
  TempTree t;
};

TEST_F(InstallTest, WebappInstallsRunsUnderNodeAndReinstallsFromTheCache) {
  copyProject(t, "webapp", "app");
  auto env = environment(t, registry.url());
  const std::string app = t.path("app");
  Outcome first = runZelk({"install", "--json", "--cache", "../cache"}, app, env);
  ASSERT_EQ(first.code, 0) << first.err;
  // 97 packages, each placed once.
  EXPECT_EQ(first.out, report(true, true, 97, 0, 0, 97, 0));

  std::string node = shellEnvironment(env);
  Shell run = sh(node +
                     "node -e 'for (const d of [\"@babel/parser\", \"chokidar\", \"debug\", \"express\", \"lodash\", "
                     "\"react\", \"react-dom\", \"semver\"]) require(d);"
                     "const R = require(\"react\"); "
                     "console.log(require(\"react-dom/server\").renderToString(R.createElement(\"b\", null, \"hi\")))'",
                 app);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "<b>hi</b>\n");
  Shell semver = sh(node + "node_modules/.bin/semver -r '^7' 7.1.0 6.0.0", app);
  EXPECT_EQ(semver.out, "7.1.0\n");
  Shell parser = sh("readlink node_modules/.bin/parser && cat node_modules/.bin/parser.cmd", app);
  EXPECT_EQ(parser.out, "../@babel/parser/bin/babel-parser.js\n@ECHO OFF\r\nnode \"%~dp0\\..\\@babel\\parser\\bin\\babel-parser.js\" %*\r\n");

  // Every package sees exactly its locked dependencies and peers.
  EXPECT_EQ(checkIsolation(env, app), "checked 97 packages\n");

  // Again: nothing to do, and nothing touched; forced, everything from the
  // cache; the user's file and the lockfile kept either way.
  t.write("app/node_modules/README.txt", "mine\n");
  std::string lock = t.read("app/zelk.lock");
  struct stat before{};
  ASSERT_EQ(::stat(t.path("app/zelk.lock").c_str(), &before), 0);
  std::string tree = sh("find node_modules/ -newer zelk.lock | sort", app).out;
  Outcome second = runZelk({"install", "--cache", "../cache"}, app, env);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "up to date: 97 packages and 0 workspace links\n");
  EXPECT_EQ(sh("find node_modules/ -newer zelk.lock | sort", app).out, tree);
  Outcome forced = runZelk({"install", "--force", "--json", "--cache", "../cache"}, app, env);
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, report(false, false, 97, 0, 97, 0, 0));
  EXPECT_EQ(t.read("app/node_modules/README.txt"), "mine\n");
  struct stat after{};
  ASSERT_EQ(::stat(t.path("app/zelk.lock").c_str(), &after), 0);
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // With the lockfile and the cache, no server is needed at all.
  auto offline = environment(t, "http://127.0.0.1:9/");
  ASSERT_EQ(sh("rm -rf node_modules/express", app).code, 0);
  Outcome frozen = runZelk({"install", "--offline", "--frozen-lockfile", "--cache", "../cache"}, app, offline);
  ASSERT_EQ(frozen.code, 0) << frozen.err;
  EXPECT_EQ(frozen.out, "installed 97 packages and 0 workspace links (97 cache hits, 0 downloads)\n");
  EXPECT_TRUE(t.exists("app/node_modules/express/package.json"));
  EXPECT_EQ(t.read("app/zelk.lock"), lock);
}

TEST_F(InstallTest, LockfileOnlyTouchesNoTree) {
  copyProject(t, "webapp", "app");
  Outcome o = runZelk({"install", "--lockfile-only", "app"}, t.path(), environment(t, registry.url()));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "lockfile written\n");
  EXPECT_TRUE(t.exists("app/zelk.lock"));
  EXPECT_EQ(sh("ls -A app", t.path()).out, "package.json\nzelk.lock\n");
  Outcome again = runZelk({"install", "--lockfile-only", "app"}, t.path(), environment(t, registry.url()));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "lockfile is up to date\n");
  // The registry documents are kept; no archive is fetched or stored.
  EXPECT_EQ(sh("ls -A xdg/zelk", t.path()).out, "documents\n");
}

TEST_F(InstallTest, OnlyTrustedDependencyScriptsRun) {
  copyProject(t, "scripts", "app");
  std::string manifest = allowScripts(t, "app", R"({"esbuild@0.20.2": true, "bufferutil": false})");
  auto env = environment(t, registry.url());
  Outcome o = runZelk({"install", "--json"}, t.path("app"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, report(true, true, 4, 0, 0, 4, 1));
  // The banners go to standard error, never into the report.
  EXPECT_THAT(o.err, HasSubstr("> esbuild@0.20.2 postinstall\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("bufferutil")));
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/esbuild --version", t.path("app")).out, "0.20.2\n");
  EXPECT_EQ(checkIsolation(env, t.path("app")), "checked 4 packages\n");

  // Ignoring scripts runs none, and the approval of another version none.
  ASSERT_EQ(sh("rm -rf node_modules", t.path("app")).code, 0);
  Outcome ignored = runZelk({"install", "--ignore-scripts", "--json"}, t.path("app"), env);
  EXPECT_EQ(ignored.out, report(false, false, 4, 0, 4, 0, 0));
  EXPECT_THAT(ignored.err, Not(HasSubstr("postinstall")));
  manifest.replace(manifest.find("esbuild@0.20.2"), 14, "esbuild@0.21.0");
  t.write("app/package.json", manifest);
  Outcome other = runZelk({"install", "--json"}, t.path("app"), env);
  EXPECT_EQ(other.out, report(false, false, 4, 0, 4, 0, 0));
}

TEST_F(InstallTest, MonorepoLinksWorkspacesIntoEveryImporter) {
  copyProject(t, "monorepo", "mono");
  auto env = environment(t, registry.url());
  Outcome o = runZelk({"install"}, t.path("mono"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "installed 75 packages and 3 workspace links (0 cache hits, 75 downloads)\n");
  EXPECT_EQ(checkIsolation(env, t.path("mono")), "checked 75 packages\n");
  // One react for every importer and every package: one real directory,
  // one instance.
  Shell react = sh("{ for d in . packages/*; do [ -e $d/node_modules/react ] && readlink -f $d/node_modules/react; "
                   "done; find node_modules/.zelk -path '*/node_modules/react' -exec readlink -f {} ';'; } | "
                   "sort -u | wc -l",
                   t.path("mono"));
  EXPECT_EQ(react.out, "1\n");
  Shell app = sh(shellEnvironment(env) +
                     "node -e 'require.resolve(\"lib/package.json\"); require(\"express\"); require(\"react\"); "
                     "console.log(require(\"react\").version)'",
                 t.path("mono/packages/app"));
  EXPECT_EQ(app.out, "18.3.1\n");
  Shell lib = sh(shellEnvironment(env) + "node -e 'require(\"lodash\")'", t.path("mono/packages/lib"));
  EXPECT_EQ(lib.code, 0) << lib.out;
  EXPECT_EQ(sh("readlink node_modules/lib", t.path("mono")).out, "../packages/lib\n");
}

TEST_F(InstallTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"install", "--frozen-lockfile", "--frozen-lockfile"}, "lockfile mode options are mutually exclusive"},
      {{"install", "--lockfile-only", "--no-lockfile"}, "lockfile mode options are mutually exclusive"},
      {{"install", "--cache"}, "--cache requires a non-empty value"},
      {{"install", "--cache", ""}, "--cache requires a non-empty value"},
      {{"install", "--cache="}, "--cache requires a non-empty value"},
      {{"install", "--fast"}, "unknown install option \"--fast\""},
      // Two paths; two names would be two packages to add.
      {{"install", "./a", "./b"}, "install accepts at most one directory"},
  };
  for (const Case& c : cases) {
    Outcome o = runZelk(c.args, t.path(), environment(t, registry.url()));
    EXPECT_EQ(o.code, 2) << c.message;
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace zelk::e2e
