/*
 * Exercises artifactCache with an in-memory Downloader inside a fresh temporary directory. A first
 * read downloads and stores an archive, and a second read serves it from disk after checking it
 * again. Altered bytes are removed and then fetched again, or refused when offline. Failures leave
 * no file behind, and two forked processes fill one cache concurrently. The fixture points the
 * cache at a directory that does not yet exist, so artifact must create it, and registers a single
 * archive under kURL.
 */
#include "store/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds "sha512-" plus the base64 SHA-512 of the bytes, so package() yields an integrity that
// matches exactly those bytes and no others.
std::string integrityOf(std::string_view bytes) { return "sha512-" + platform::EncodeBase64(platform::SHA512(bytes)); }

// Serves archives from memory, counting requests; a URL it does not know
// fails like an unreachable registry.
class memoryDownloader final : public Downloader {
 public:
  // Every call is counted, whether the URL is found or not, so tests can tell a cache hit from a
  // download.
  Result<std::string> Download(const Context&, std::string_view url, std::string_view) override {
    ++requests;
    auto it = archives.find(std::string(url));
    if (it == archives.end()) return NewError("connection refused");
    return it->second;
  }
  std::map<std::string, std::string> archives;
  int requests = 0;
};

// Only Resolved and Integrity vary between packages; name and version are fixed.
lockfile::Package package(const std::string& url, const std::string& bytes) {
  lockfile::Package pkg = lockfile::NewPackage();
  pkg.Name = "left-pad";
  pkg.Version = "1.3.0";
  pkg.Resolved = url;
  pkg.Integrity = integrityOf(bytes);
  return pkg;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*platform::TempDir::Make("", "zelk-cache-test-*"));
    // A nested path that does not exist yet, so the first store has to create its directories.
    cache.Dir = dir_->Path() + "/cache/zelk";
    cache.Fetcher = &downloader;
    downloader.archives[kURL] = "archive bytes";
  }

  // A missing directory yields an empty list rather than a failure, so emptiness checks hold even
  // when the cache was never created.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> out;
    if (auto entries = platform::ReadDir(cache.Dir); entries.ok()) {
      for (const platform::DirEntry& e : *entries) out.push_back(e.Name);
    }
    return out;
  }

  static constexpr const char* kURL = "http://127.0.0.1:1/left-pad/-/left-pad-1.3.0.tgz";
  std::optional<platform::TempDir> dir_;
  memoryDownloader downloader;
  artifactCache cache;
  Context ctx;
};

TEST_F(CacheTest, NamesFilesByURLAndIntegrity) {
  // A fixed expected name pins how URL, line feed and integrity are hashed; any change to that key
  // renames every cache file. The second check shows that integrity alone changes the name.
  EXPECT_EQ(cacheFileName(kURL, "sha512-abc"), "2e749297dbb28b4f82d3d2650bd39ef412bf46d8a0796565fe1f694809b408c5.tgz");
  EXPECT_NE(cacheFileName(kURL, "sha512-a"), cacheFileName(kURL, "sha512-b"));
}

TEST_F(CacheTest, DownloadsOnceThenServesVerifiedBytes) {
  lockfile::Package pkg = package(kURL, "archive bytes");
  ASSERT_EQ(*cache.artifact(ctx, "left-pad@1.3.0", pkg), "archive bytes");
  ASSERT_EQ(*cache.artifact(ctx, "left-pad@1.3.0", pkg), "archive bytes");
  EXPECT_EQ(cache.Downloads, 1);
  EXPECT_EQ(cache.CacheHits, 1);
  EXPECT_EQ(downloader.requests, 1);
  std::string file = cacheFileName(pkg.Resolved, pkg.Integrity);
  EXPECT_THAT(cacheFiles(), ElementsAre(file));
  // The umask can only be read by setting it, so it is set to zero and restored at once. The
  // directory's mode is 0755 less the umask, while the file's mode is exactly 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(platform::Stat(cache.Dir + "/" + file)->Mode, 0600u);
  EXPECT_EQ(platform::Stat(cache.Dir)->Mode, 0755u & ~mask);
}

TEST_F(CacheTest, ReplacesAlteredBytesAndRefusesThemOffline) {
  lockfile::Package pkg = package(kURL, "archive bytes");
  ASSERT_TRUE(cache.artifact(ctx, "left-pad@1.3.0", pkg).ok());
  std::string file = cache.Dir + "/" + cacheFileName(pkg.Resolved, pkg.Integrity);
  ASSERT_TRUE(platform::WriteFile(file, "archive bytez", 0600).ok());

  // Positional fields: Dir, Offline, Fetcher. The offline read finds bytes that fail verification
  // and removes the file before refusing, which leaves the cache empty.
  artifactCache offline{cache.Dir, true, &downloader};
  Result<std::string> miss = offline.artifact(ctx, "left-pad@1.3.0", pkg);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "offline cache miss for left-pad@1.3.0");
  EXPECT_THAT(cacheFiles(), IsEmpty());

  ASSERT_TRUE(platform::WriteFile(file, "archive bytez", 0600).ok());
  artifactCache online{cache.Dir, false, &downloader};
  ASSERT_EQ(*online.artifact(ctx, "left-pad@1.3.0", pkg), "archive bytes");
  EXPECT_EQ(online.Downloads, 1);
  EXPECT_EQ(online.CacheHits, 0);
  EXPECT_EQ(*platform::ReadFile(file), "archive bytes");
}

TEST_F(CacheTest, FailuresLeaveNoTemporaryFile) {
  // A URL the downloader does not know fails as "connection refused", wrapped with the download
  // label.
  lockfile::Package unreachable = package("http://127.0.0.1:1/gone.tgz", "x");
  Result<std::string> failed = cache.artifact(ctx, "gone@1.0.0", unreachable);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "download gone@1.0.0: connection refused");

  // This integrity belongs to "other bytes" while the server returns "archive bytes", so
  // verification fails and nothing is stored.
  lockfile::Package tampered = package(kURL, "other bytes");
  Result<std::string> bad = cache.artifact(ctx, "left-pad@1.3.0", tampered);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("verify left-pad@1.3.0: "));
  EXPECT_THAT(cacheFiles(), IsEmpty());

  artifactCache none{cache.Dir};
  Result<std::string> unconfigured = none.artifact(ctx, "left-pad@1.3.0", package(kURL, "archive bytes"));
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_EQ(unconfigured.error().Message(), "package downloader is not configured");

  // A cache directory that cannot be made: a dangling link holds its name.
  ASSERT_TRUE(platform::Symlink(dir_->Path() + "/missing/zelk", dir_->Path() + "/dangling").ok());
  artifactCache blocked{dir_->Path() + "/dangling", false, &downloader};
  Result<std::string> unmade = blocked.artifact(ctx, "left-pad@1.3.0", package(kURL, "archive bytes"));
  ASSERT_FALSE(unmade.ok());
  EXPECT_THAT(unmade.error().Message(), ::testing::StartsWith("create package cache: "));
}

TEST_F(CacheTest, TwoProcessesFillOneCache) {
  std::vector<lockfile::Package> packages;
  // Lengths of 20000+i and rotating fill letters give every archive distinct bytes and integrity.
  for (int i = 0; i < 40; ++i) {
    std::string url = Sprintf("http://127.0.0.1:1/p%d.tgz", i);
    std::string bytes(20000 + i, static_cast<char>('a' + i % 26));
    downloader.archives[url] = bytes;
    packages.push_back(package(url, bytes));
  }
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child repeats three rounds over all packages against the same directory, racing the
    // other to store the same files. _exit ends the child without running the parent's exit
    // handlers.
    if (pid == 0) {
      artifactCache mine{cache.Dir, false, &downloader};
      for (int round = 0; round < 3; ++round) {
        for (const lockfile::Package& pkg : packages) {
          Result<std::string> got = mine.artifact(ctx, "p", pkg);
          if (!got.ok() || *got != downloader.archives[pkg.Resolved]) ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Exactly one file per package must remain, with no temporary files left over, and a cache with
  // no downloader must then find every package on disk.
  EXPECT_EQ(cacheFiles().size(), packages.size());
  artifactCache offline{cache.Dir, true, nullptr};
  for (const lockfile::Package& pkg : packages) EXPECT_TRUE(offline.artifact(ctx, "p", pkg).ok());
  EXPECT_EQ(offline.CacheHits, static_cast<int64_t>(packages.size()));
}

TEST(DefaultCacheDirTest, FollowsTheEnvironment) {
  // The XDG directory wins over home, and home wins over the project root.
  EXPECT_EQ(defaultCacheDir("/project", "/xdg", "/home/u"), "/xdg/zelk");
  EXPECT_EQ(defaultCacheDir("/project", "", "/home/u"), "/home/u/.cache/zelk");
  EXPECT_EQ(defaultCacheDir("/project", "", ""), "/project/.zelk-cache");
}

}  // namespace
}  // namespace zelk::store
