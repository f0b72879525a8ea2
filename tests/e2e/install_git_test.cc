// Git dependencies end to end: repositories made in the test, served over
// file:// and git daemon on 127.0.0.1, installed, locked, reproduced from
// the cache offline, and built with an approved prepare script.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "git/test_repo.h"
#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for every git-dependency test: a registry package dep 1.0.0 and a local repository
// gitpkg with two commits, whose hashes are kept in first and second so tests can check which
// commit the lockfile pins.
class InstallGitTest : public HandMadeRegistryTest {
 protected:
  // The registry is served before the repository is made, because gitpkg's package.json depends on
  // dep ^1.0.0, which every install must fetch from the registry.
  void SetUp() override {
    reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 'dep 1';\n"}});
    serve();
    repo.emplace(t.path("repos/gitpkg"));
    repo->Write("package.json", R"({"name": "gitpkg", "version": "1.0.0", "main": "index.js",
      "dependencies": {"dep": "^1.0.0"}})");
    repo->Write("index.js", "module.exports = 'gitpkg 1.0.0 with ' + require('dep');\n");
    first = repo->Commit("first");
    repo->Tag("v1.0.0", true);
    repo->Write("package.json", R"({"name": "gitpkg", "version": "1.1.0", "main": "index.js",
      "dependencies": {"dep": "^1.0.0"}})");
    repo->Write("index.js", "module.exports = 'gitpkg 1.1.0 with ' + require('dep');\n");
    second = repo->Commit("second");
    repo->Tag("v1.1.0", false);
  }

  // Writes the project p with a local "hi" script and gitpkg depending on value; extra is spliced
  // in before the closing brace, so it must begin with a comma, as in ", \"allowScripts\": {...}".
  void project(const std::string& value, const std::string& extra = "") {
    t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "scripts": {"hi": "echo hello"},
      "dependencies": {"gitpkg": ")" + value + "\"}" + extra + "}\n");
  }

  // Reports what the installed gitpkg exports by running node inside p, so a test checks the
  // installed code rather than only the lockfile.
  std::string loaded() {
    return sh(shellEnvironment(env) + "node -p 'require(\"gitpkg\")'", t.path("p")).out;
  }

  // Held in an optional so that SetUp can construct it once the test directory path is known.
  std::optional<git::testing::Repo> repo;
  std::string first, second;
};

TEST_F(InstallGitTest, InstallsLocksAndReproducesOffline) {
  git::testing::Daemon daemon(t.path("repos"));
  struct Case {
    std::string value;
    std::string resolved;
    std::string commit;
    std::string loaded;
  };
  // The semver range ^1.0.0 picks the highest matching tag, v1.1.0, so it resolves to second; the
  // v1.0.0 ref pins first.
  std::vector<Case> cases = {
      {"git+file://" + t.path("repos/gitpkg") + "#semver:^1.0.0", "file://" + t.path("repos/gitpkg"), second,
       "gitpkg 1.1.0 with dep 1\n"},
      {"git+file://" + t.path("repos/gitpkg") + "#v1.0.0", "file://" + t.path("repos/gitpkg"), first,
       "gitpkg 1.0.0 with dep 1\n"},
  };
  // The daemon case is added only when git daemon could start; its URL has no ref and is expected
  // to resolve to the tip commit, second.
  if (daemon.Available()) {
    cases.push_back({daemon.URL("gitpkg"), daemon.URL("gitpkg"), second, "gitpkg 1.1.0 with dep 1\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts from an empty project and cache directory, so no case reuses another's
    // clone.
    sh("rm -rf p xdg", t.path());
    project(c.value);
    // The project's own script must run before any install has happened.
    Outcome run = runZelk({"run", "hi"}, t.path("p"), env);
    ASSERT_EQ(run.code, 0) << run.err;

    Outcome install = runZelk({"install"}, t.path("p"), env);
    ASSERT_EQ(install.code, 0) << install.err;
    EXPECT_EQ(loaded(), c.loaded);
    std::string lock = t.read("p/zelk.lock");
    EXPECT_THAT(lock, HasSubstr("\"source\": \"git\""));
    EXPECT_THAT(lock, HasSubstr("\"resolved\": \"" + c.resolved + "\""));
    EXPECT_THAT(lock, HasSubstr("\"commit\": \"" + c.commit + "\""));
    // Two packages are expected: gitpkg and the dep it pulls from the registry.
    EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 2 packages\n");

    // A second install with the repository unchanged must leave the lockfile byte-for-byte
    // identical.
    Outcome again = runZelk({"install"}, t.path("p"), env);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(t.read("p/zelk.lock"), lock);

    // The repository moved away: the cache reproduces the locked commit.
    sh("mv repos repos.away && rm -rf p/node_modules", t.path());
    Outcome frozen = runZelk({"install", "--frozen-lockfile", "--offline"}, t.path("p"), env);
    // The repository is moved back before the assertion, so a failed case still leaves it in place
    // for the cases after it.
    sh("mv repos.away repos", t.path());
    ASSERT_EQ(frozen.code, 0) << frozen.err;
    EXPECT_EQ(loaded(), c.loaded);
    EXPECT_EQ(t.read("p/zelk.lock"), lock);
  }
}

// A git spec inside a registry package's dependencies is resolved too, and its commit is pinned in
// the project's lockfile.
TEST_F(InstallGitTest, InsidePublishedPackages) {
  reg.publish("via", "1.0.0",
              ", \"dependencies\": {\"gitpkg\": \"git+file://" + t.path("repos/gitpkg") + "#v1.0.0\"}",
              {{"index.js", "module.exports = require('gitpkg');\n"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"via": "1.0.0"}})");
  Outcome install = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p 'require(\"via\")'", t.path("p")).out, "gitpkg 1.0.0 with dep 1\n");
  EXPECT_THAT(t.read("p/zelk.lock"), HasSubstr("\"commit\": \"" + first + "\""));
}

// A checkout's prepare runs only under the project's approval of that
// repository, and its nested install takes its trust from the project
// alone: the checkout's own allowScripts cannot lift the confinement of
// its dependencies, and nothing runs less confined than prepare. With no
// code to run, a checkout that needs prepare is refused.
TEST_F(InstallGitTest, PrepareNeedsApprovalAndBuildsInTheCheckout) {
  // The nested postinstall prints a marker and tries to read a key file under $HOME; every case
  // checks that stderr never shows the key text.
  reg.publish("nested", "1.0.0", R"(, "scripts": {"postinstall": "echo nested ran; cat \"$HOME/.ssh/id_rsa\" || true"})");
  t.write("home/.ssh/id_rsa", "PRIVATE KEY\n");
  // This commit's main file lib.js is absent from the repository and exists only once prepare runs
  // build.js in the checkout.
  repo->Write("package.json", R"({"name": "gitpkg", "version": "1.2.0", "main": "lib.js",
    "scripts": {"prepare": "node build.js"}, "devDependencies": {"dep": "^1.0.0", "nested": "1.0.0"},
    "allowScripts": {"nested": {"sandbox": false}}})");
  repo->Write("build.js", "require('fs').writeFileSync('lib.js', 'module.exports = ' + "
                          "JSON.stringify('built with ' + require('dep')) + ';\\n');\n");
  repo->Commit("prepare");
  const std::string value = "git+file://" + t.path("repos/gitpkg");
  const std::string refusedText = "package gitpkg@1.2.0 has a prepare script, which runs only when allowScripts approves the package";
  const std::string noCodeText = "package gitpkg@1.2.0 has a prepare script, which --ignore-scripts and --lockfile-only do not run";
  struct Case {
    std::string approvals;
    std::vector<std::string> args;
    std::string refused;  // empty: installs
    bool nestedRuns;
  };
  // Approving the name alone is refused, and only a name@url approval lets prepare run. The
  // checkout's own allowScripts for nested does not make nested run; only the project's does. The
  // two flags that skip scripts are refused because lib.js would never be built.
  const Case cases[] = {
      {"", {"install"}, refusedText, false},
      {R"("gitpkg": true)", {"install"}, refusedText, false},
      {"\"gitpkg@" + value + "\": true", {"install"}, "", false},
      {"\"gitpkg@" + value + R"(": true, "nested": {"sandbox": false})", {"install"}, "", true},
      {"\"gitpkg@" + value + "\": true", {"install", "--ignore-scripts"}, noCodeText, false},
      {"\"gitpkg@" + value + "\": true", {"install", "--lockfile-only"}, noCodeText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approvals + " " + c.args.back());
    sh("rm -rf p xdg", t.path());
    // An empty approvals string writes no allowScripts field at all, which differs from an empty
    // object.
    project(value, c.approvals.empty() ? "" : ", \"allowScripts\": {" + c.approvals + "}");
    Outcome o = runZelk(c.args, t.path("p"), env);
    EXPECT_THAT(o.err, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_EQ(o.err.find("nested ran") != std::string::npos, c.nestedRuns) << o.err;
    // A refused install must exit with code 1 and leave no lockfile behind.
    if (!c.refused.empty()) {
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.err, HasSubstr(c.refused));
      EXPECT_FALSE(t.exists("p/zelk.lock"));
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    // The export comes from lib.js that build.js wrote, so this proves prepare ran inside the
    // checkout with dep installed.
    EXPECT_EQ(loaded(), "built with dep 1\n");
  }
}

}  // namespace
}  // namespace zelk::e2e
