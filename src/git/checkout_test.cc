#include "git/checkout.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <set>

#include "git/internal/remote.h"
#include "git/test_repo.h"
#include "platform/temp.h"

namespace zelk::git {
namespace {

using testing::Repo;

// The paths of an archive's entries.
std::set<std::string> entries(const std::string& bytes) {
  std::set<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.insert(archive_entry_pathname(e));
  archive_read_free(a);
  return out;
}

std::string manifestText(const std::string& version, const std::string& extra = "") {
  return "{\"name\":\"gitpkg\",\"version\":\"" + version + "\",\"files\":[\"index.js\",\"built.js\"]" + extra + "}";
}

class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::TempDir::Make("", "git-test-*");
    ASSERT_TRUE(dir.ok());
    tmp_ = std::make_unique<platform::TempDir>(std::move(*dir));
    options_.CacheDir = platform::Join(tmp_->Path(), "cache");
    repo_ = std::make_unique<Repo>(platform::Join(tmp_->Path(), "repos/gitpkg"));
    repo_->Write("package.json", manifestText("1.0.0"));
    repo_->Write("index.js", "module.exports = 1;\n");
    repo_->Write("notes.txt", "not packed\n");
    first_ = repo_->Commit("first");
    repo_->Tag("v1.0.0", true);
    repo_->Write("package.json", manifestText("1.1.0"));
    second_ = repo_->Commit("second");
    repo_->Tag("v1.1.0", false);
    repo_->Git({"checkout", "--quiet", "-b", "next"});
    repo_->Write("package.json", manifestText("2.0.0"));
    next_ = repo_->Commit("next");
    repo_->Tag("v2.0.0", false);
    repo_->Git({"checkout", "--quiet", "main"});
  }

  Result<Built> resolve(const std::string& text) {
    auto source = specifier::ParseGitSource(text);
    if (!source.ok()) return source.error();
    return Resolve(Context(), *source, options_);
  }

  std::unique_ptr<platform::TempDir> tmp_;
  std::unique_ptr<Repo> repo_;
  BuildOptions options_;
  std::string first_, second_, next_;
};

TEST_F(CheckoutTest, RefsResolveToCommitsAndPackages) {
  struct Case {
    std::string fragment;
    std::string commit;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"", second_, "1.1.0"},
      {"#main", second_, "1.1.0"},
      {"#next", next_, "2.0.0"},
      {"#v1.0.0", first_, "1.0.0"},
      {"#semver:^1.0.0", second_, "1.1.0"},
      {"#semver:>=2", next_, "2.0.0"},
      {"#" + first_, first_, "1.0.0"},
      {"#" + first_.substr(0, 9), first_, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto built = resolve("git+" + repo_->URL() + c.fragment);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_EQ(built->Commit, c.commit);
    EXPECT_EQ(built->Name, "gitpkg");
    EXPECT_EQ(built->Version, c.version);
    EXPECT_NE(built->Manifest.find("\"version\": \"" + c.version + "\""), std::string::npos) << built->Manifest;
    EXPECT_EQ(entries(built->Archive), (std::set<std::string>{"package/package.json", "package/index.js"}));
  }
}

TEST_F(CheckoutTest, ArchivesAreDeterministicAndCached) {
  auto built = resolve("git+" + repo_->URL() + "#v1.0.0");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // Packed afresh without the cache: the same bytes.
  BuildOptions uncached;
  auto again = Resolve(Context(), *specifier::ParseGitSource("git+" + repo_->URL() + "#v1.0.0"), uncached);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Integrity, built->Integrity);
  EXPECT_EQ(again->Archive, built->Archive);

  // The repository may go: the cache answers for the locked commit, offline.
  ASSERT_TRUE(platform::RemoveAll(repo_->Dir()).ok());
  BuildOptions offline = options_;
  offline.Offline = true;
  auto locked = LockedArchive(Context(), repo_->URL(), first_, built->Integrity, offline);
  ASSERT_TRUE(locked.ok()) << locked.error().Message();
  EXPECT_EQ(*locked, built->Archive);
  auto cachedResolve = Resolve(Context(), *specifier::ParseGitSource("git+" + repo_->URL() + "#" + first_), offline);
  ASSERT_TRUE(cachedResolve.ok()) << cachedResolve.error().Message();
  EXPECT_EQ(cachedResolve->Version, "1.0.0");
  EXPECT_EQ(cachedResolve->Manifest, built->Manifest);

  auto wrong = LockedArchive(Context(), repo_->URL(), first_, "sha512-AAAA", offline);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "git repository " + repo_->URL() + " at " + first_ +
                                         " is not in the cache and nothing may be fetched offline");
}

TEST_F(CheckoutTest, LockedArchiveIsRebuiltAndChecked) {
  auto built = resolve("git+" + repo_->URL() + "#v1.1.0");
  ASSERT_TRUE(built.ok());
  BuildOptions uncached;
  auto rebuilt = LockedArchive(Context(), repo_->URL(), second_, built->Integrity, uncached);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Message();
  EXPECT_EQ(*rebuilt, built->Archive);
  auto mismatch = LockedArchive(Context(), repo_->URL(), second_, "sha512-AAAA", uncached);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "git repository " + repo_->URL() + " at " + second_ + " packs to " +
                                            built->Integrity + ", not to the locked sha512-AAAA");
}

TEST_F(CheckoutTest, PrepareRunsOnlyWhenApproved) {
  repo_->Write("package.json", manifestText("1.2.0", ",\"scripts\":{\"prepare\":\"node build.js\"}"));
  std::string commit = repo_->Commit("prepare");
  auto refused = resolve("git+" + repo_->URL());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "git source git+" + repo_->URL() +
                ": package gitpkg@1.2.0 has a prepare script, which runs only when allowScripts approves the package");

  std::string approved;
  std::string preparedIn;
  options_.ScriptsApproved = [&](std::string_view name, std::string_view version, std::string_view origin) {
    approved = std::string(name) + "@" + std::string(version) + " from " + std::string(origin);
    return true;
  };
  // With no code to run, a prepare script is refused, approved or not.
  options_.NoScripts = true;
  auto ignored = resolve("git+" + repo_->URL());
  ASSERT_FALSE(ignored.ok());
  EXPECT_EQ(ignored.error().Message(),
            "git source git+" + repo_->URL() +
                ": package gitpkg@1.2.0 has a prepare script, which --ignore-scripts and --lockfile-only do not run");
  options_.NoScripts = false;
  options_.Prepare = [&](const Context&, const std::string& dir, const std::string&) -> Status {
    preparedIn = dir;
    return platform::WriteFile(platform::Join(dir, "built.js"), "module.exports = 2;\n", 0644);
  };
  auto built = resolve("git+" + repo_->URL());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(approved, "gitpkg@1.2.0 from git+" + repo_->URL());
  EXPECT_FALSE(preparedIn.empty());
  EXPECT_EQ(built->Commit, commit);
  EXPECT_EQ(entries(built->Archive),
            (std::set<std::string>{"package/package.json", "package/index.js", "package/built.js"}));
}

TEST_F(CheckoutTest, FailuresNameTheRepositoryWithoutCredentials) {
  auto missing = resolve("git+file://" + tmp_->Path() + "/nothing#main");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("list the refs of file://" + tmp_->Path() + "/nothing: fatal:"))
      << missing.error().Message();

  auto secret = resolve("git+http://user:hunter2@127.0.0.1:" + std::to_string(testing::freePort()) + "/r.git");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos) << secret.error().Message();
  EXPECT_NE(secret.error().Message().find("***@127.0.0.1"), std::string::npos) << secret.error().Message();

  auto noCommit = resolve("git+" + repo_->URL() + "#abcdef1");
  ASSERT_FALSE(noCommit.ok());
  EXPECT_EQ(noCommit.error().Message(), repo_->URL() + " has no commit abcdef1");
}

TEST_F(CheckoutTest, OverGitDaemon) {
  testing::Daemon daemon(platform::Join(tmp_->Path(), "repos"));
  if (!daemon.Available()) GTEST_SKIP() << "git daemon cannot run here";
  auto built = resolve(daemon.URL("gitpkg") + "#semver:^1");
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->Commit, second_);
  EXPECT_EQ(built->Version, "1.1.0");
  // Not a ref tip: fetched by commit all the same.
  auto old = resolve(daemon.URL("gitpkg") + "#" + first_);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ(old->Version, "1.0.0");
}

}  // namespace
}  // namespace zelk::git
