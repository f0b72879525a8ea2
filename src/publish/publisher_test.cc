/*
 * Runs Prepare and Execute end to end against an in-process fake registry, reached through the
 * real registry client and the command-line publish adapter. The fixture writes a private
 * workspace root with packages under packages/, gives the client a bearer token for the fake's
 * host and port, and prepares recursively with git checks off. Tests cover uploads and summaries,
 * a failure that stops the run, one-time password and web-login retries, registry changes between
 * Prepare and Execute, preflight refusals, dry runs, an upload that failed after storing, and
 * cancellation.
 */
#include "publish/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/io.h"
#include "cli/registry_adapters.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "publish/git.h"
#include "publish/internal/document.h"
#include "publish/test_registry.h"
#include "registry/client.h"
#include "registry/config.h"
#include "registry/errors.h"

namespace zelk::publish {
namespace {

using testing::FakeRegistry;

// Planted so that tests can see it sent as a bearer header and kept out of error messages.
constexpr const char* kToken = "planted-token-7f3a9c";
constexpr const char* kOTP = "814263";

// A workspace of unscoped packages, each with an index.js, and a publisher
// that talks to the fake registry through the real client.
class PublisherTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::make_unique<platform::TempDir>(*platform::TempDir::Make("", "zelk-publish-test-*"));
    write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
    auto config =
        registry::ParseConfig("registry=" + fake_.URL() + "\n//127.0.0.1:" + port() + "/:_authToken=" + kToken + "\n");
    client_ = registry::NewClient(*config);
    // Millisecond retry and poll intervals keep retries and web-login polling quick.
    client_->RetryDelay = std::chrono::milliseconds(1);
    client_->PollInterval = std::chrono::milliseconds(1);
    registry_ = std::make_unique<cli::publishAdapter>(*client_);
    // Publisher has reference members and no default constructor, so it is emplaced once its
    // registry adapter exists; it is declared last, so it is destroyed first.
    publisher_.emplace(*registry_, git_);
  }

  std::string port() const {
    std::string u = fake_.URL();
    // Takes the text between the last colon and the final character; for example, a URL ending in
    // :4567/ gives 4567.
    return u.substr(u.rfind(':') + 1, u.size() - u.rfind(':') - 2);
  }
  void write(const std::string& rel, const std::string& text) {
    std::string path = platform::Join(dir_->Path(), rel);
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(path), 0755).ok());
    ASSERT_TRUE(platform::WriteFile(path, text, 0644).ok());
  }
  void addPackage(const std::string& name, const std::string& version, const std::string& extra = "") {
    write("packages/" + name + "/package.json",
          R"({"name":")" + name + R"(","version":")" + version + R"(","main":"index.js")" + extra + "}");
    write("packages/" + name + "/index.js", "module.exports = '" + name + "';\n");
  }
  Options options() {
    Options o;
    o.StartDir = dir_->Path();
    o.Recursive = true;
    o.IgnoreGitChecks = true;
    return o;
  }
  std::unique_ptr<Prepared> prepare(const Options& o) {
    auto p = publisher_->Prepare(Context(), o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // A failed Prepare is reported by the EXPECT and yields nullptr for the caller's ASSERT_TRUE.
    return p.ok() ? std::move(*p) : nullptr;
  }
  Error prepareError(const Options& o) {
    auto p = publisher_->Prepare(Context(), o);
    EXPECT_FALSE(p.ok());
    return p.ok() ? Error() : p.error();
  }
  static std::vector<std::string> statuses(const Summary& s) {
    std::vector<std::string> out;
    for (const PackageResult& r : s.Packages) out.push_back(r.Status);
    return out;
  }

  testing::FakeRegistry fake_;
  std::unique_ptr<platform::TempDir> dir_;
  std::unique_ptr<registry::Client> client_;
  std::unique_ptr<cli::publishAdapter> registry_;
  CommandGitChecker git_;  // never asked: the checks are off
  std::optional<Publisher> publisher_;
};

TEST_F(PublisherTest, PublishesEveryPackageWithTheTokenAndStoresTheArtifactPlanned) {
  addPackage("a", "1.0.0");
  addPackage("b", "2.0.0", R"(,"description":"x & <y>")");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Plan.Packages.size(), 2u);
  // With git checks off, the only warning is the one that records this.
  EXPECT_EQ(p->Plan.Warnings, std::vector<std::string>{"git safety checks were disabled"});
  auto [summary, err] = p->Execute(Context(), nullptr);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  EXPECT_EQ(statuses(summary), (std::vector<std::string>{"published", "published"}));
  EXPECT_GE(summary.FinishedAt, summary.StartedAt);
  auto stored = fake_.Packages();
  // The stored integrity is the one computed at planning, so the uploaded bytes are the staged
  // ones.
  EXPECT_EQ(stored["b"].versions["2.0.0"].integrity, p->Plan.Packages[1].Artifact.Integrity);
  EXPECT_EQ(stored["b"].tags["latest"], "2.0.0");
  auto uploads = fake_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].authorization, std::string("Bearer ") + kToken);
  // Keys are sorted, so _attachments comes first, keyed by the tarball file name.
  EXPECT_TRUE(uploads[1].body.starts_with(R"({"_attachments":{"b-2.0.0.tgz":{"content_type")"));
  // The ampersand and angle brackets of the description arrive as Unicode escapes, the HTML-safe
  // form of the document.
  EXPECT_NE(uploads[1].body.find(R"(x \u0026 \u003cy\u003e)"), std::string::npos);
  std::string staging = p->tempDir();
  EXPECT_TRUE(p->Close().ok());
  // Close removed the staging directory, and a second Close still succeeds.
  EXPECT_FALSE(platform::Stat(staging).ok());
  EXPECT_TRUE(p->Close().ok());

  // A second run finds everything published and uploads nothing.
  auto again = prepare(options());
  ASSERT_TRUE(again);
  for (const PlanEntry& e : again->Plan.Packages) EXPECT_EQ(e.Action, "already-published");
  auto [second, err2] = again->Execute(Context(), nullptr);
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(statuses(second), (std::vector<std::string>{"already-published", "already-published"}));
  // Still two uploads: the second run sent nothing.
  EXPECT_EQ(fake_.Uploads().size(), 2u);
}

TEST_F(PublisherTest, AFailedUploadStopsTheRunAndLeavesTheRestNotAttempted) {
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) addPackage(name, "1.0.0");
  fake_.OnUpload = [](const httplib::Request&, httplib::Response& res, int upload) {
    // Uploads are counted from 1, so the third upload, p3's, gets a 503; returning false leaves
    // every other upload to the fake's normal handling.
    if (upload != 3) return false;
    res.status = 503;
    res.set_content(R"({"error":"unavailable"})", "application/json");
    return true;
  };
  auto p = prepare(options());
  ASSERT_TRUE(p);
  auto [summary, err] = p->Execute(Context(), nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(statuses(summary),
            (std::vector<std::string>{"published", "published", "failed", "not-attempted", "not-attempted"}));
  EXPECT_TRUE(err.error().Message().starts_with("publish p3@1.0.0: ")) << err.error().Message();
  // The summary keeps the message without the publish prefix that the returned error carries.
  EXPECT_EQ(summary.Packages[2].Error + "", err.error().Message().substr(std::string("publish p3@1.0.0: ").size()));
  EXPECT_EQ(err.error().Message().find(kToken), std::string::npos);
  // The run stopped at p3, so later packages were never sent.
  EXPECT_FALSE(fake_.Has("p4", "1.0.0"));
}

TEST_F(PublisherTest, AnswersEachFormOfOneTimePasswordChallengeOnce) {
  for (const char* form : {"header", "code", "text"}) {
    SCOPED_TRACE(form);
    std::string name = std::string("otp-") + form;
    addPackage(name, "1.0.0");
    fake_.RequiredOTP = kOTP;
    fake_.OTPForm = form;
    Options o = options();
    // Each form gets its own package and filter, so packages from earlier rounds are not planned
    // again.
    o.Filters = {name};
    auto p = prepare(o);
    ASSERT_TRUE(p);
    int asked = 0;
    auto [summary, err] = p->Execute(Context(), [&](const Context&, const std::string& n) -> Result<std::string> {
      ++asked;
      EXPECT_EQ(n, name);
      return std::string(kOTP);
    });
    ASSERT_TRUE(err.ok()) << err.error().Message();
    // The provider is asked once, and only the final upload carries the password, after an upload
    // without one.
    EXPECT_EQ(asked, 1);
    auto uploads = fake_.Uploads();
    ASSERT_GE(uploads.size(), 2u);
    EXPECT_EQ(uploads[uploads.size() - 2].otp, "");
    EXPECT_EQ(uploads.back().otp, kOTP);
  }
}

TEST_F(PublisherTest, RefusesAWrongPasswordAndAChallengeWithoutProvider) {
  addPackage("a", "1.0.0");
  fake_.RequiredOTP = kOTP;
  auto p = prepare(options());
  ASSERT_TRUE(p);
  // Without a provider the challenge fails; the same Prepared then runs again with a wrong
  // password.
  auto [summary, err] = p->Execute(Context(), nullptr);
  EXPECT_EQ(err.error().Message(), "publish a@1.0.0: registry requires OTP for a but no OTP provider is configured");
  EXPECT_EQ(summary.Packages[0].Status, "failed");
  auto [again, err2] = p->Execute(
      Context(), [](const Context&, const std::string&) -> Result<std::string> { return std::string("000000"); });
  EXPECT_EQ(err2.error().Message(), "publish a@1.0.0: registry rejected the provided OTP for a");
  // Across both runs, the required password is never sent.
  for (const auto& r : fake_.Log()) EXPECT_NE(r.otp, kOTP);
}

TEST_F(PublisherTest, RepeatsTheUploadOnceAfterAWebLogin) {
  addPackage("a", "1.0.0");
  fake_.WebLoginToken = "web-token-55";
  auto p = prepare(options());
  ASSERT_TRUE(p);
  auto [summary, err] = p->Execute(Context(), nullptr);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  auto uploads = fake_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // The repeated upload uses the token obtained by the web login.
  EXPECT_EQ(uploads[1].authorization, "Bearer web-token-55");
  // Every attempt is preceded by a fresh look at the registry.
  int metadataReads = 0;
  for (const auto& r : fake_.Log()) metadataReads += r.method == "GET" && r.path == "/a";
  // One read at preflight plus one before each of the two upload attempts.
  EXPECT_EQ(metadataReads, 3);
}

TEST_F(PublisherTest, RefusesARepeatedWebLogin) {
  addPackage("a", "1.0.0");
  fake_.WebLoginToken = "web-token-55";
  // Even with the new token, the registry asks for another login.
  fake_.OnUpload = [this](const httplib::Request&, httplib::Response& res, int) {
    // Every upload is answered with a new login challenge, so the single allowed retry also fails.
    res.status = 401;
    res.set_content(R"({"authUrl":")" + fake_.URL() + R"(-/login","doneUrl":")" + fake_.URL() + R"(-/done"})",
                    "application/json");
    return true;
  };
  auto p = prepare(options());
  ASSERT_TRUE(p);
  auto [summary, err] = p->Execute(Context(), nullptr);
  EXPECT_EQ(err.error().Message(), "publish a@1.0.0: registry repeatedly requested web authentication for a");
  // Only the first upload and one retry were sent.
  EXPECT_EQ(fake_.Uploads().size(), 2u);
}

TEST_F(PublisherTest, RevalidatesTheRegistryBeforeUploading) {
  addPackage("a", "1.0.0");
  struct change {
    const char* name;
    std::function<void(FakeRegistry&, const PlanEntry&)> apply;
    std::string message;
  };
  std::vector<change> changes = {
      {"same artifact published by someone else",
       [](FakeRegistry& f, const PlanEntry& e) {
         f.Store("a", "1.0.0", {e.Artifact.Integrity, ""});
       },
       "publish a@1.0.0: package a@1.0.0 appeared in the registry after preflight; refusing to upload the prepared publication"},
      {"another artifact under the version",
       [](FakeRegistry& f, const PlanEntry&) {
         f.Store("a", "1.0.0", {"sha512-other", ""});
       },
       "publish a@1.0.0: registry now contains a@1.0.0 with different artifact integrity; refusing to overwrite it"},
      {"latest moved",
       [](FakeRegistry& f, const PlanEntry&) {
         f.Store("a", "0.9.0", {"sha512-x", ""}, "latest");
       },
       R"(publish a@1.0.0: package a: registry latest changed after preflight from "" to "0.9.0"; refusing a stale latest update)"},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh registry configured without a token, and the publisher is pointed at
    // it.
    FakeRegistry fresh;
    auto config = registry::ParseConfig("registry=" + fresh.URL() + "\n");
    auto client = registry::NewClient(*config);
    cli::publishAdapter reg(*client);
    publisher_.emplace(reg, git_);
    auto p = prepare(options());
    ASSERT_TRUE(p);
    // The change lands between Prepare and Execute, where only upload's revalidation can see it.
    c.apply(fresh, p->Plan.Packages[0]);
    auto [summary, err] = p->Execute(Context(), nullptr);
    EXPECT_EQ(err.error().Message(), c.message);
    EXPECT_EQ(summary.Packages[0].Status, "failed");
    // Revalidation refuses before any upload reaches the registry.
    EXPECT_TRUE(fresh.Uploads().empty());
  }
}

TEST_F(PublisherTest, RefusesAnArtifactChangedAfterPlanning) {
  addPackage("a", "1.0.0");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  // Overwriting the staged file makes the recheck before document building fail; the message has
  // no publish prefix.
  ASSERT_TRUE(platform::WriteFile(p->Plan.Packages[0].Artifact.Path, "not the planned bytes", 0644).ok());
  auto [summary, err] = p->Execute(Context(), nullptr);
  EXPECT_EQ(err.error().Message(), "publication artifact for a@1.0.0 changed after planning");
  EXPECT_EQ(summary.Packages[0].Status, "failed");
  EXPECT_TRUE(fake_.Uploads().empty());
}

TEST_F(PublisherTest, StagesCollidingArtifactNamesApart) {
  // A scoped name and an unscoped name whose tarball file names may coincide still get distinct
  // staging paths.
  write("packages/scoped/package.json", R"({"name":"@a/x","version":"1.0.0"})");
  write("packages/scoped/index.js", "1");
  write("packages/flat/package.json", R"({"name":"a-x","version":"1.0.0"})");
  write("packages/flat/index.js", "22");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Plan.Packages.size(), 2u);
  EXPECT_NE(p->Plan.Packages[0].Artifact.Path, p->Plan.Packages[1].Artifact.Path);
  auto [summary, err] = p->Execute(Context(), nullptr);
  EXPECT_TRUE(err.ok()) << err.error().Message();
}

TEST_F(PublisherTest, PreflightRefusals) {
  struct refusal {
    const char* name;
    std::function<void(PublisherTest&, Options&)> setup;
    std::string message;
  };
  std::vector<refusal> cases = {
      {"another artifact already published",
       [](PublisherTest& t, Options&) {
         t.addPackage("a", "1.0.0");
         t.fake_.Store("a", "1.0.0", {"sha512-other", ""});
       },
       "registry already contains a@1.0.0 with different artifact integrity"},
      {"latest backward",
       [](PublisherTest& t, Options&) {
         t.addPackage("b", "1.5.0");
         t.fake_.Store("b", "2.0.0", {"sha512-x", ""}, "latest");
       },
       "package b: refusing to move latest backward from 2.0.0 to 1.5.0"},
      {"latest sideways",
       [](PublisherTest& t, Options&) {
         t.addPackage("c", "2.0.0");
         // Only the tag is set, so 2.0.0 is not already published, and moving latest to the same
         // version is refused.
         t.fake_.SetTag("c", "latest", "2.0.0");
       },
       "package c: refusing to move latest sideways from 2.0.0 to 2.0.0"},
      {"prerelease without tag", [](PublisherTest& t, Options&) { t.addPackage("a", "1.0.0-beta.1"); },
       "package a: prerelease 1.0.0-beta.1 requires an explicit non-latest tag such as --tag next"},
      {"publishConfig registry elsewhere",
       [](PublisherTest& t, Options&) {
         // Port 9 is not the configured registry; the expected message is built below because it
         // contains the fake's URL.
         t.addPackage("a", "1.0.0", R"(,"publishConfig":{"registry":"http://127.0.0.1:9/"})");
       },
       ""},
      {"all private",
       [](PublisherTest& t, Options&) { t.write("packages/p/package.json", R"({"name":"p","private":true})"); },
       "publication selection contains no non-private packages"},
      {"filter without recursion",
       [](PublisherTest& t, Options& o) {
         t.addPackage("a", "1.0.0");
         // Filters without recursion are refused during selection.
         o.Recursive = false;
         o.StartDir = t.dir_->Path() + "/packages/a";
         o.Filters = {"a"};
       },
       "publish filters require --recursive"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh workspace with only the private root, while the fake registry
    // is shared across cases.
    dir_ = std::make_unique<platform::TempDir>(*platform::TempDir::Make("", "zelk-publish-test-*"));
    write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
    Options o = options();
    c.setup(*this, o);
    Error err = prepareError(o);
    if (c.message.empty()) {
      EXPECT_EQ(err.Message(), "package a sets publishConfig.registry http://127.0.0.1:9/ but would be published to " +
                                   fake_.URL() + "; configure the registry in .npmrc");
    } else {
      EXPECT_EQ(err.Message(), c.message);
    }
    // No case reaches an upload.
    EXPECT_TRUE(fake_.Uploads().empty());
  }
}

TEST_F(PublisherTest, PublishConfigTagAndAlreadyPublishedWarning) {
  addPackage("a", "1.0.0-rc.1", R"(,"publishConfig":{"tag":"next"})");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Plan.Packages[0].Tag, "next");
  auto [summary, err] = p->Execute(Context(), nullptr);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  // next is moved away from the published version before planning again.
  fake_.SetTag("a", "next", "0.9.0");
  auto again = prepare(options());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Plan.Warnings.back(),
            "a@1.0.0-rc.1 is already published; dist-tag next points to 0.9.0 and is not moved");
}

TEST_F(PublisherTest, DryRunReadsAnonymouslyAndUploadsNothing) {
  addPackage("a", "1.0.0");
  Options o = options();
  o.DryRun = true;
  auto p = prepare(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Plan.Packages[0].Action, "dry-run");
  // A dry-run pack leaves no staged artifact path.
  EXPECT_TRUE(p->Plan.Packages[0].Artifact.Path.empty());
  auto [summary, err] = p->Execute(Context(), nullptr);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(summary.Packages[0].Status, "dry-run");
  // Every request of the dry run is an anonymous GET.
  for (const auto& r : fake_.Log()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.authorization, "");
  }
}

TEST_F(PublisherTest, AVersionStoredBeforeABadGatewayIsFoundPublishedByTheNextRun) {
  addPackage("a", "1.0.0");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  FakeRegistry::Version dist{p->Plan.Packages[0].Artifact.Integrity, p->Plan.Packages[0].Artifact.Shasum};
  fake_.OnUpload = [&](const httplib::Request&, httplib::Response& res, int) {
    // The fake stores the version and then answers 502, so the client sees a failure even though
    // the registry holds the artifact.
    fake_.Store("a", "1.0.0", dist, "latest");
    res.status = 502;
    res.set_content(R"({"error":"bad gateway"})", "application/json");
    return true;
  };
  auto [summary, err] = p->Execute(Context(), nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(statuses(summary), std::vector<std::string>{"failed"});

  fake_.OnUpload = nullptr;
  auto again = prepare(options());
  ASSERT_TRUE(again);
  // Planning again finds the same integrity under 1.0.0 and skips the upload.
  EXPECT_EQ(again->Plan.Packages[0].Action, "already-published");
  auto [second, err2] = again->Execute(Context(), nullptr);
  EXPECT_TRUE(err2.ok()) << err2.error().Message();
  EXPECT_EQ(statuses(second), std::vector<std::string>{"already-published"});
  EXPECT_EQ(fake_.Uploads().size(), 1u);
}

TEST_F(PublisherTest, CancellationEndsAHangingUpload) {
  addPackage("a", "1.0.0");
  addPackage("b", "1.0.0");
  auto p = prepare(options());
  ASSERT_TRUE(p);
  // The server may still answer after the test body has returned, so the
  // flag outlives it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake_.OnUpload = [release](const httplib::Request&, httplib::Response& res, int) {
    // Holds each upload for up to about three seconds unless released.
    for (int i = 0; i < 300 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 500;
    return true;
  };
  // The cancel arrives after 200 ms, while the first upload is still held.
  Context ctx = Context::WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto [summary, err] = p->Execute(ctx, nullptr);
  canceller.join();
  *release = true;
  ASSERT_FALSE(err.ok());
  // The run ends with the cancellation error, not the server's 500.
  EXPECT_TRUE(Is(err.error(), Canceled())) << err.error().Message();
  ASSERT_EQ(summary.Packages.size(), 2u);
  EXPECT_NE(summary.Packages[0].Status, "published");
  // The second package is never attempted, and the first is not stored.
  EXPECT_EQ(summary.Packages[1].Status, "not-attempted");
  EXPECT_FALSE(fake_.Has("a", "1.0.0"));
}

}  // namespace
}  // namespace zelk::publish
