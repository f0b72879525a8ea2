// zelk publish against a programmable registry in this process and against
// verdaccio started by the project's launcher.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "publish/test_registry.h"

namespace zelk::e2e {
namespace {

// Written into .npmrc and passed through the environment. The tests then search every output and
// the summary for these values, so any echo of a secret fails.
constexpr const char* kToken = "planted-token-4b1e77";
constexpr const char* kOTP = "530917";

// Copies the current environment minus every npm configuration variable, in either case, so the
// host's settings cannot reach zelk. It then appends extra.
std::vector<std::string> environmentWith(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) {
    std::string entry = *e;
    if (!entry.starts_with("NPM_CONFIG_") && !entry.starts_with("npm_config_")) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class PublishCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
    std::string url = fake_.URL();
    t_.write(".npmrc", "registry=" + url + "\n//" + url.substr(7) + ":_authToken=" + kToken + "\n");
  }
  void addPackage(const std::string& name) {
    t_.write("packages/" + name + "/package.json", R"({"name":")" + name + R"(","version":"1.0.0"})");
    t_.write("packages/" + name + "/index.js", "module.exports = 1;\n");
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    // HOME points at the temp tree, so any user-level configuration looked up there comes from the
    // test rather than the real home directory.
    extra.push_back("HOME=" + t_.path());
    return environmentWith(extra);
  }

  TempTree t_;
  publish::testing::FakeRegistry fake_;
};

TEST_F(PublishCommand, AFailedThirdUploadLeavesTheRestNotAttemptedAndWritesTheSummary) {
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) addPackage(name);
  fake_.RequiredOTP = kOTP;
  // Every package takes two uploads, so with five packages upload 6 is the second upload of p3 (p1
  // takes 1–2, p2 3–4). Returning false leaves the fake's normal handling in place. Returning true
  // sends the 500 set here.
  fake_.OnUpload = [](const httplib::Request&, httplib::Response& res, int upload) {
    if (upload != 6) return false;  // every package takes two uploads: the challenge and the answer
    res.status = 500;
    res.set_content(R"({"error":"storage failed"})", "application/json");
    return true;
  };
  Outcome o = runZelk({"publish", "-r", "--yes", "--no-git-checks", "--summary", "out/result.json"}, t_.path(),
                      env({std::string("NPM_CONFIG_OTP=") + kOTP}));
  EXPECT_EQ(o.code, 1) << o.err;
  // The statuses appear in plan order: after the failure the remaining packages are reported as
  // not attempted, not tried.
  EXPECT_NE(o.out.find("published p1@1.0.0 (latest)\npublished p2@1.0.0 (latest)\nfailed p3@1.0.0 (latest)\n"
                       "not-attempted p4@1.0.0 (latest)\nnot-attempted p5@1.0.0 (latest)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.err.find("zelk: error: publish p3@1.0.0: "), std::string::npos) << o.err;
  std::string summary = t_.read("out/result.json");
  EXPECT_TRUE(summary.starts_with("{\n  \"dryRun\": false,\n  \"finishedAt\": ")) << summary;
  EXPECT_NE(summary.find("\"error\": "), std::string::npos);
  EXPECT_TRUE(summary.ends_with("}\n"));
  // The summary file must end with mode 0644.
  struct stat st {};
  ASSERT_EQ(::stat(t_.path("out/result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only result.json is left in out, with no temporary file beside it.
  for (const auto& entry : fs::directory_iterator(t_.path("out"))) EXPECT_EQ(entry.path().filename(), "result.json");
  for (const std::string& text : {o.out, o.err, summary}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kOTP), std::string::npos);
  }
  // p4 never reached the registry.
  EXPECT_FALSE(fake_.Has("p4", "1.0.0"));
}

TEST_F(PublishCommand, WithoutATerminalConfirmationMustBeGiven) {
  addPackage("a");
  // No --yes and no terminal: the plan is still printed, with the git-checks warning, then
  // publication is refused with status 1.
  Outcome o = runZelk({"publish", "-r", "--no-git-checks"}, t_.path(), env());
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(
      o.out.find(
          "Publication plan:\n  WARNING: git safety checks were disabled\n  publish            a@1.0.0 -> latest\n"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "zelk: error: noninteractive publication requires --yes\n");
  // The refusal comes before any upload.
  EXPECT_TRUE(fake_.Uploads().empty());
}

TEST_F(PublishCommand, JsonPutsThePlanOnStandardErrorAndTheOutcomeOnStandardOutput) {
  addPackage("a");
  Outcome o = runZelk({"publish", "-r", "--dry-run", "--json", "--no-git-checks"}, t_.path(), env());
  EXPECT_EQ(o.code, 0) << o.err;
  // With --json, the plan goes to standard error and the outcome to standard output.
  EXPECT_TRUE(o.err.starts_with("Publication plan:\n{\n  \"createdAt\": ")) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\n  \"startedAt\": ")) << o.out;
  EXPECT_NE(o.out.find("\"status\": \"dry-run\""), std::string::npos);
  // Every request of the dry run went out with no authorization header, so the token was never
  // sent.
  for (const auto& r : fake_.Log()) EXPECT_EQ(r.authorization, "");
}

TEST_F(PublishCommand, UsageErrors) {
  struct usage {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<usage> cases = {
      {{"--tag"}, "--tag requires a value"},
      {{"--tag="}, "--tag requires a non-empty value"},
      {{"--tag", "a", "--tag=b"}, "--tag may only be specified once"},
      {{"--summary", "a", "--summary", "b"}, "--summary may only be specified once"},
      {{"--bogus"}, R"(unknown publish option "--bogus")"},
      {{"a", "b"}, "publish accepts at most one directory"},
  };
  for (const usage& c : cases) {
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = runZelk(args, t_.path(), env());
    // Each usage error exits with 2. Only the start of the message is compared, because a hint
    // line may follow.
    EXPECT_EQ(o.code, 2) << c.message;
    EXPECT_TRUE(o.err.starts_with("zelk: error: " + c.message + "\n")) << o.err;
  }
}

// verdaccio as the registry, started by the project's launcher.
class PublishVerdaccio : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_ = std::string(ZELK_SOURCE_DIR) + "/tests/registry/verdaccio";
    std::string out = t_.path("launch.out");
    int status =
        std::system(("'" + launcher_ + "' start '" + t_.path("server") + "' > '" + out + "' 2>/dev/null").c_str());
    // Exit status 77 from the launcher means verdaccio cannot run here, and the test is skipped.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "verdaccio is not available here";
    ASSERT_EQ(status, 0);
    // Set only after a successful start, so TearDown stops only a server that is running.
    started_ = true;
    // The launcher writes url= and token= lines. A later line of the same kind replaces an earlier
    // one.
    std::istringstream lines(t_.read("launch.out"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("url=")) url_ = line.substr(4);
      if (line.starts_with("token=")) token_ = line.substr(6);
    }
    // The monorepo fixture, with its packages made publishable on their
    // own: nothing outside the workspace, an entry point each.
    fs::copy(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry/projects/monorepo", t_.path("repo"),
             fs::copy_options::recursive);
    t_.write("repo/package.json",
             R"({"name":"monorepo","version":"1.0.0","private":true,"workspaces":["packages/*"]})");
    t_.write("repo/packages/lib/package.json", R"({"name":"lib","version":"1.0.0","main":"index.js"})");
    t_.write("repo/packages/lib/index.js", "module.exports = () => 'lib';\n");
    t_.write("repo/packages/app/package.json",
             R"({"name":"app","version":"1.0.0","main":"index.js","dependencies":{"lib":"workspace:*"}})");
    t_.write("repo/packages/app/index.js", "module.exports = require('lib')() + '+app';\n");
    // Same token scoping as in PublishCommand, with the launcher's url and token.
    t_.write("repo/.npmrc", "registry=" + url_ + "\n//" + url_.substr(7) + ":_authToken=" + token_ + "\n");
  }
  void TearDown() override {
    if (started_) (void)std::system(("'" + launcher_ + "' stop '" + t_.path("server") + "' >/dev/null 2>&1").c_str());
  }
  // Runs script from the temp root. It returns the raw wait status, which equals 0 only when the
  // script exits with 0.
  int shell(const std::string& script) { return std::system(("cd '" + t_.path() + "' && " + script).c_str()); }

  TempTree t_;
  std::string launcher_, url_, token_;
  bool started_ = false;
};

TEST_F(PublishVerdaccio, PublishesTheMonorepoThatNpmThenInstalls) {
  std::vector<std::string> env = environmentWith({"HOME=" + t_.path()});
  Outcome o = runZelk({"publish", "-r", "--yes", "--no-git-checks", "--json"}, t_.path("repo"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"name\": \"lib\",\n      \"version\": \"1.0.0\",\n      \"tag\": \"latest\",\n      "
                       "\"status\": \"published\""),
            std::string::npos)
      << o.out;
  // The registry serves the integrity of the plan.
  size_t at = o.err.find("\"integrity\": \"", o.err.find("\"name\": \"app\""));
  ASSERT_NE(at, std::string::npos);
  std::string planned = o.err.substr(at + 14, o.err.find('"', at + 14) - at - 14);
  // An npmrc with no token, used by npm for reading only.
  t_.write("npmrc", "registry=" + url_ + "\n");
  ASSERT_EQ(
      shell("npm view app@1.0.0 dist.integrity --registry '" + url_ + "' --userconfig npmrc > served 2>/dev/null"), 0);
  // npm view prints the served integrity with a trailing newline.
  EXPECT_EQ(t_.read("served"), planned + "\n");

  t_.write("consumer/package.json", R"({"name":"consumer","version":"1.0.0"})");
  ASSERT_EQ(shell("cd consumer && npm install app --registry '" + url_ +
                  "' --userconfig ../npmrc --no-audit --no-fund >/dev/null 2>&1 && node -e "
                  "\"process.stdout.write(require('app'))\" > ../required"),
            0);
  // "lib+app" comes out only if app and its lib were both installed from the registry.
  EXPECT_EQ(t_.read("required"), "lib+app");

  // Publishing again unchanged reports each package as already published and succeeds.
  Outcome again = runZelk({"publish", "-r", "--yes", "--no-git-checks"}, t_.path("repo"), env);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("already-published lib@1.0.0 (latest)\nalready-published app@1.0.0 (latest)\n"),
            std::string::npos)
      << again.out;

  t_.write("repo/packages/lib/index.js", "module.exports = () => 'changed';\n");
  Outcome changed = runZelk({"publish", "-r", "--yes", "--no-git-checks"}, t_.path("repo"), env);
  // The same version with different contents is refused with status 1.
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.err, "zelk: error: registry already contains lib@1.0.0 with different artifact integrity\n");
  for (const std::string& text : {o.out, o.err, again.out, again.err}) EXPECT_EQ(text.find(token_), std::string::npos);
}

}  // namespace
}  // namespace zelk::e2e
