#include "install/internal/prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "install/installer.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/client.h"
#include "registry/test_server.h"
#include "resolve/test_registry.h"
#include "store/test_support.h"

namespace zelk::install {
namespace {

using registry::testing::TestServer;

std::string integrityOf(std::string_view bytes) { return "sha512-" + platform::EncodeBase64(platform::SHA512(bytes)); }

// The registry's archive side: packages served over HTTP with a small
// delay, so that transfers ahead of the walk are still under way when the
// walk needs them; a path may be answered with other bytes or a status.
class archiveServer {
 public:
  archiveServer() {
    server_->Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex_);
      if (auto status = failing.find(req.path); status != failing.end()) {
        res.status = status->second;
        return;
      }
      auto body = archives.find(req.path);
      if (body == archives.end()) {
        res.status = 404;
        return;
      }
      auto swapped = replaced.find(req.path);
      res.set_content(swapped != replaced.end() ? swapped->second : body->second, "application/octet-stream");
    });
    server_.Start();
  }

  // Publishes name@version depending on deps ("name":"range" pairs).
  void publish(resolve::testing::memoryRegistry& reg, const std::string& name, const std::string& version,
               const std::string& deps) {
    std::string path = "/" + name + "/-/" + name + "-" + version + ".tgz";
    std::string manifest = Sprintf(R"({"name":"%s","version":"%s"})", name, version);
    std::string bytes = store::testing::packageArchive({{"package/package.json", '0', manifest}});
    archives[path] = bytes;
    std::string& doc = documents_[name];
    doc += Sprintf(R"(%s"%s":{"name":"%s","version":"%s","dependencies":{%s},"dist":{"tarball":"%s","integrity":"%s"}})",
                   doc.empty() ? "" : ",", version, name, version, deps, server_.URL(path), integrityOf(bytes));
    reg.documents[name] = Sprintf(R"({"name":"%s","versions":{%s}})", name, doc);
  }

  std::map<std::string, std::string> archives, replaced;
  std::map<std::string, int> failing;
  std::atomic<int> requests{0};

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> documents_;
  TestServer server_;
};

struct outcome {
  std::string report;  // the result, or the error's message
  std::map<std::string, std::string> tree;
  int requests = 0;
};

// Installs a fresh copy of the project with cache, which is copied first so
// that both ways start from the same one.
outcome install(const std::string& work, const std::string& label, resolve::testing::memoryRegistry& reg,
                archiveServer& server, const std::string& cache, bool sequential, bool offline) {
  std::string dir = platform::Join(work, label);
  std::string ownCache = platform::Join(work, label + "-cache");
  EXPECT_TRUE(platform::MkdirAll(dir, 0755).ok());
  EXPECT_TRUE(platform::WriteFile(platform::Join(dir, "package.json"),
                                  R"({"name":"app","dependencies":{"a":"^1","b":"^1","c":"^1","x":"^1"}})", 0644).ok());
  EXPECT_TRUE(platform::MkdirAll(ownCache, 0755).ok());
  if (auto entries = platform::ReadDir(cache); entries.ok()) {
    for (const auto& e : *entries) {
      EXPECT_TRUE(platform::WriteFile(platform::Join(ownCache, e.Name), *platform::ReadFile(platform::Join(cache, e.Name)),
                                      0600).ok());
    }
  }
  resolve::Resolver resolver(reg);
  registry::Client client(registry::Config{});
  client.RetryDelay = std::chrono::milliseconds(1);
  struct clientDownloader final : store::Downloader {
    registry::Client& client;
    explicit clientDownloader(registry::Client& c) : client(c) {}
    Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) override {
      return client.Download(ctx, url, integrity);
    }
  } downloader(client);
  Installer installer(downloader);
  Options o;
  o.CacheDir = ownCache;
  if (sequential) {
    o.Parallelism = Parallelism::Sequential();
    o.CopyWholeStage = true;
  }
  o.Offline = offline;
  resolve::Options ro;
  ro.OS = "linux";
  ro.CPU = "x64";
  ro.Libc = "glibc";
  int before = server.requests.load();
  auto result = [&]() -> Result<InstallResult> {
    auto resolved = resolver.Resolve(Context(), ZELK_TRY(resolve::testing::projectAt(dir)), {}, ro);
    if (!resolved.ok()) return resolved.error();
    return installer.Materialize(Context(), dir, *resolved, o, false);
  }();
  outcome out;
  out.report = result.ok() ? EncodeResult(*result) : result.error().Message();
  out.tree = store::testing::listTree(platform::Join(dir, "node_modules"));
  out.requests = server.requests.load() - before;
  return out;
}

// a, b and c each need x@2 (placed once, so downloaded or taken from the
// cache once); x@1 is the root's.
TEST(ArtifactPrefetchTest, InstallsAsTheSequentialWalkDoes) {
  auto dir = platform::TempDir::Make("", "zelk-prefetch-test-*");
  ASSERT_TRUE(dir.ok());
  std::string work = dir->Path();
  resolve::testing::memoryRegistry reg;
  archiveServer server;
  server.publish(reg, "x", "1.0.0", "");
  server.publish(reg, "x", "2.0.0", "");
  for (const char* name : {"a", "b", "c"}) server.publish(reg, name, "1.0.0", R"("x":"^2")");
  // A cache holding the archives of a and x@2 from an earlier install.
  std::string partial = platform::Join(work, "partial");
  {
    outcome first = install(work, "filler", reg, server, "", true, false);
    ASSERT_TRUE(first.report.starts_with("{")) << first.report;
    ASSERT_TRUE(platform::MkdirAll(partial, 0755).ok());
    auto filled = platform::ReadDir(platform::Join(work, "filler-cache"));
    ASSERT_TRUE(filled.ok());
    for (const auto& e : *filled) {
      if (e.Type != platform::FileType::Regular) continue;  // the unpacked store
      auto bytes = platform::ReadFile(platform::Join({work, "filler-cache", e.Name}));
      if (*bytes == server.archives["/a/-/a-1.0.0.tgz"] || *bytes == server.archives["/x/-/x-2.0.0.tgz"]) {
        ASSERT_TRUE(platform::WriteFile(platform::Join(partial, e.Name), *bytes, 0600).ok());
      }
    }
  }
  struct Case {
    const char* label;
    std::string cache;
    std::map<std::string, std::string> replaced;
    std::map<std::string, int> failing;
    bool offline = false;
    const char* expect;  // a part of the report both ways give
  } cases[] = {
      {"fresh cache", "", {}, {}, false, R"("cacheHits": 0,
  "downloads": 5)"},
      {"some archives cached", partial, {}, {}, false, R"("cacheHits": 2,
  "downloads": 3)"},
      {"corrupt archive", partial, {{"/c/-/c-1.0.0.tgz", "not the archive"}}, {}, false, "c@1.0.0: downloaded package failed sha512 integrity verification"},
      {"failing archive", "", {}, {{"/b/-/b-1.0.0.tgz", 500}}, false, "download b@1.0.0"},
      {"offline", partial, {}, {}, true, "offline cache miss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.replaced = c.replaced;
    server.failing = c.failing;
    outcome sequential = install(work, std::string(c.label) + "-seq", reg, server, c.cache, true, c.offline);
    outcome ahead = install(work, std::string(c.label) + "-ahead", reg, server, c.cache, false, c.offline);
    EXPECT_EQ(ahead.report, sequential.report);
    EXPECT_NE(sequential.report.find(c.expect), std::string::npos) << sequential.report;
    EXPECT_EQ(ahead.tree, sequential.tree);
    if (c.offline) {
      EXPECT_EQ(ahead.requests, 0);
    }
  }
}

// Archives of given sizes served from memory, each stating its length
// first; each request records what the prefetch had in flight when it
// began.
class sizedDownloader final : public store::Downloader {
 public:
  std::map<std::string, size_t> sizes;
  std::atomic<const prefetchingDownloader*> watched = nullptr;
  std::vector<std::pair<std::string, size_t>> started;  // url, bytes in flight then

  Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) override {
    return DownloadSized(ctx, url, integrity, {});
  }
  Result<std::string> DownloadSized(const Context&, std::string_view url, std::string_view,
                                    const std::function<void(size_t)>& sized) override {
    const prefetchingDownloader* prefetch = watched.load();
    size_t inFlight = prefetch != nullptr ? prefetch->inFlight() : 0;
    size_t size = 0;
    {
      std::lock_guard lock(mutex_);
      started.emplace_back(url, inFlight);
      size = sizes.at(std::string(url));
    }
    if (sized) sized(size);
    return std::string(size, 'z');
  }

 private:
  std::mutex mutex_;
};

// No transfer begins while the archives fetched ahead and not yet asked
// for, with the stated lengths of those under way, reach the bound; one
// archive above it comes alone.
TEST(ArtifactPrefetchTest, HoldsNoMoreThanTheBoundInFlight) {
  constexpr size_t kBound = 100;
  struct Case {
    const char* label;
    std::vector<size_t> sizes;
    size_t transfers;
  } cases[] = {
      {"several under the bound, one transfer", {60, 60, 60, 10}, 1},
      {"several under the bound, three transfers", {60, 60, 60, 10, 40, 40}, 3},
      {"one above the bound", {250, 10, 10}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sizedDownloader inner;
    std::vector<archiveSource> archives;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string url = Sprintf("a%d", i);
      inner.sizes[url] = c.sizes[i];
      archives.push_back({url, "sha512-" + url});
    }
    // The first transfers begin before the test watches: with nothing in
    // flight.
    std::optional<prefetchingDownloader> prefetch;
    prefetch.emplace(Context(), inner, archives, prefetchLimits{.transfers = c.transfers, .heldBytes = kBound});
    inner.watched = &*prefetch;
    for (size_t i = 0; i < archives.size(); ++i) {
      auto bytes = prefetch->Download(Context(), archives[i].url, archives[i].integrity);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
      EXPECT_EQ(bytes->size(), c.sizes[i]);
    }
    size_t largest = *std::max_element(c.sizes.begin(), c.sizes.end());
    // Each transfer may begin just under the bound, as many at once as
    // there are transfers, before any states its length.
    EXPECT_LT(prefetch->peakInFlight(), kBound + c.transfers * largest);
    EXPECT_EQ(prefetch->inFlight(), 0u);
    prefetch.reset();
    // Every archive came once, from the prefetch or from the walk's own
    // request when it asked before the prefetch began it.
    EXPECT_EQ(inner.started.size(), archives.size());
    // With one transfer, what it saw at its start is what it began under.
    if (c.transfers == 1) {
      for (const auto& [url, inFlight] : inner.started) EXPECT_LT(inFlight, kBound) << url;
    }
  }
}

}  // namespace
}  // namespace zelk::install
