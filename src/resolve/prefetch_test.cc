#include "resolve/internal/prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "resolve/internal/fetch.h"
#include "resolve/test_registry.h"

namespace zelk::resolve {
namespace {

using namespace std::chrono_literals;
using testing::fixtureDir;
using testing::fixtureRegistry;
using testing::lockedRegistry;
using testing::memoryRegistry;
using testing::syntheticManifest;
using testing::syntheticRegistry;
using testing::tempProject;

Result<Resolved> resolveWith(Registry& reg, const std::string& manifest, size_t prefetch,
                             const Context& ctx = Context()) {
  tempProject dir;
  EXPECT_TRUE(dir.write("package.json", manifest));
  return testing::resolveFresh(reg, dir.path(), prefetch, ctx);
}

std::string fixtureManifest(const std::string& project) {
  auto bytes = platform::ReadFile(fixtureDir() + "/projects/" + project + "/package.json");
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

std::string versionText(std::string_view name, std::string_view v, std::string_view members = {}) {
  return Sprintf(R"("%s":{"name":"%s","version":"%s",%s"dist":{"tarball":"http://registry.test/%s/-/%s-%s.tgz","integrity":"sha512-%s%s"}})",
                 v, name, v, members, name, name, v, name, v);
}

memoryRegistry wrongGuessRegistry() {
  memoryRegistry reg = syntheticRegistry(12);
  reg.documents["a"] = Sprintf(R"({"name":"a","versions":{%s,%s}})", versionText("a", "1.0.0", R"("dependencies":{"p2":"^1"},)"),
                               versionText("a", "1.1.0", R"("os":["darwin"],"dependencies":{"p3":"^1"},)"));
  return reg;
}

// libsql@0.3.19 depends on itself, and client on libsql; x and y on each
// other: each range is looked into once, and the walk ends.
memoryRegistry selfDependentRegistry() {
  memoryRegistry reg;
  reg.documents["client"] = Sprintf(R"({"name":"client","versions":{%s}})",
                                    versionText("client", "0.8.1", R"("dependencies":{"libsql":"^0.3.10","x":"^1"},)"));
  reg.documents["libsql"] = Sprintf(R"({"name":"libsql","versions":{%s,%s}})", versionText("libsql", "0.3.10"),
                                    versionText("libsql", "0.3.19", R"("dependencies":{"libsql":"^0.3.15"},)"));
  reg.documents["x"] = Sprintf(R"({"name":"x","versions":{%s}})", versionText("x", "1.0.0", R"("dependencies":{"y":"^1"},)"));
  reg.documents["y"] = Sprintf(R"({"name":"y","versions":{%s}})", versionText("y", "1.0.0", R"("dependencies":{"x":"^1"},)"));
  return reg;
}

TEST(PrefetchTest, ResolvesTheSameBytesFetchingEachNameOnce) {
  struct Case {
    const char* label;
    memoryRegistry (*registry)();
    std::string manifest;
    // Wide enough that requests overlap however loaded the machine is; a
    // graph of a few names may be walked one request at a time.
    bool overlaps = false;
  } cases[] = {
      {"synthetic graph", [] { return syntheticRegistry(400); }, syntheticManifest(), true},
      {"webapp fixture", fixtureRegistry, fixtureManifest("webapp")},
      // The highest version in range does not fit the platform: the guess
      // fetches its dependency, the walk skips the package.
      {"wrong guess", wrongGuessRegistry, R"({"name":"app","optionalDependencies":{"a":"^1"},"dependencies":{"p1":"^1"}})"},
      {"packages that depend on themselves", selfDependentRegistry, R"({"name":"app","dependencies":{"client":"0.8.1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    memoryRegistry plain = c.registry();
    auto sequential = resolveWith(plain, c.manifest, 0);
    ASSERT_TRUE(sequential.ok()) << sequential.error().Message();

    memoryRegistry counted = c.registry();
    lockedRegistry concurrent(counted, 2ms);
    auto prefetched = resolveWith(concurrent, c.manifest, 16);
    ASSERT_TRUE(prefetched.ok()) << prefetched.error().Message();
    EXPECT_EQ(prefetched->Bytes, sequential->Bytes);
    if (c.overlaps) {
      EXPECT_GT(concurrent.peak.load(), 1);
    }
    EXPECT_EQ(concurrent.active.load(), 0);
    for (const auto& [name, count] : plain.requests) EXPECT_EQ(counted.requests[name], 1) << name;
    for (const auto& [name, count] : counted.requests) EXPECT_EQ(count, 1) << name;
  }
}

// p0 needs p1..p3; the names fail in different ways, and the error of the
// first one the walk meets is the one reported, as without prefetch.
TEST(PrefetchTest, ReportsTheFailureTheWalkMeetsFirst) {
  struct Case {
    const char* label;
    std::map<std::string, int, std::less<>> failing;
    std::vector<std::string> missing;
  } cases[] = {
      {"not found before a server error", {{"p3", 500}}, {"p2"}},
      {"server error before not found", {{"p2", 503}}, {"p3"}},
      {"forbidden deep below", {{"p9", 403}, {"p3", 500}}, {}},
      {"not found deep below", {{"p3", 500}}, {"p8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string messages[2];
    for (size_t prefetch : {size_t(0), size_t(16)}) {
      memoryRegistry reg = syntheticRegistry(40);
      for (const std::string& name : c.missing) reg.documents.erase(name);
      lockedRegistry concurrent(reg, 1ms);
      concurrent.failing = c.failing;
      auto out = resolveWith(concurrent, R"({"name":"app","dependencies":{"p0":"^1"}})", prefetch);
      ASSERT_FALSE(out.ok());
      messages[prefetch == 0 ? 0 : 1] = out.error().Message();
    }
    EXPECT_EQ(messages[1], messages[0]);
  }
}

TEST(PrefetchTest, RepeatsAFailedPrefetchAndIgnoresOnesNeverAskedFor) {
  memoryRegistry reg;
  reg.documents["flaky"] = R"({"name":"flaky"})";
  reg.failOnce["flaky"] = 502;
  reg.failOnce["unwanted"] = 500;
  lockedRegistry locked(reg);
  {
    PrefetchingRegistry prefetching(Context(), locked);
    std::vector<std::string> names{"flaky", "gone", "unwanted"};
    prefetching.Prefetch(names);
    prefetching.Prefetch(names);  // names already met are not fetched again
    while (locked.answered.load() < 3) std::this_thread::sleep_for(1ms);
    auto flaky = prefetching.GetPackage(Context(), "flaky");
    ASSERT_TRUE(flaky.ok()) << flaky.error().Message();
    EXPECT_EQ(*flaky, R"({"name":"flaky"})");
    auto gone = prefetching.GetPackage(Context(), "gone");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(As<registry::RegistryError>(gone.error())->StatusCode, 404);
    EXPECT_EQ(prefetching.served(), 1u);  // the verdict; the failed transfer was asked again
  }
  EXPECT_EQ(reg.requests["flaky"], 2);
  EXPECT_EQ(reg.requests["gone"], 1);
  EXPECT_EQ(reg.requests["unwanted"], 1);
}

// Records the order of requests and lets a test wait for one of them.
class recordingRegistry final : public Registry {
 public:
  memoryRegistry inner;
  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override {
    std::lock_guard lock(mutex_);
    order_.emplace_back(name);
    arrived_.notify_all();
    return inner.GetPackage(ctx, name);
  }
  // Whether name was asked for; waits for it, within a bound that only
  // keeps a broken build from hanging.
  bool waitFor(const std::string& name) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return asked(name); });
  }
  bool asked(const std::string& name) const { return std::find(order_.begin(), order_.end(), name) != order_.end(); }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> order_;
};

// Documents announced with their ranges look ahead on their own: each one
// that arrives announces the dependencies of the version the walk will most
// likely choose, while no request has been made yet.
TEST(PrefetchTest, AnnouncesTheLikelyChoiceOfEachDocumentAsItArrives) {
  struct Case {
    const char* wanted;
    std::vector<std::string> fetched;
    std::vector<std::string> never;
  } cases[] = {
      {"^1", {"a", "b", "c", "e"}, {"x", "y", "bundled"}},
      {"latest", {"a", "x"}, {"b", "y"}},
      {"npm:a@^2", {"a", "y"}, {"b", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    recordingRegistry reg;
    reg.inner.documents["a"] = Sprintf(
        R"({"name":"a","dist-tags":{"latest":"1.0.0"},"versions":{%s,%s,%s}})",
        versionText("a", "1.0.0", R"("dependencies":{"x":"^1"},)"),
        versionText("a", "1.2.0", R"("dependencies":{"b":"^2","bundled":"^1"},"bundleDependencies":["bundled"],)"),
        versionText("a", "2.0.0", R"("dependencies":{"y":"^1"},)"));
    reg.inner.documents["b"] =
        Sprintf(R"({"name":"b","versions":{%s}})", versionText("b", "2.1.0", R"("optionalDependencies":{"c":"latest"},)"));
    reg.inner.documents["c"] = Sprintf(R"({"name":"c","dist-tags":{"latest":"1.0.0"},"versions":{%s,%s}})",
                                       versionText("c", "1.0.0", R"("dependencies":{"e":"^1"},)"),
                                       versionText("c", "1.1.0", R"("dependencies":{"y":"^1"},)"));
    for (const char* leaf : {"e", "x", "y", "bundled"}) {
      reg.inner.documents[leaf] = Sprintf(R"({"name":"%s","versions":{%s}})", leaf, versionText(leaf, "1.0.0"));
    }
    {
      PrefetchingRegistry prefetching(Context(), reg);
      auto dep = parseRegistryDependency("app", "a", c.wanted);
      ASSERT_TRUE(dep.ok()) << dep.error().Message();
      prefetching.Announce(std::span(&*dep, 1));
      for (const std::string& name : c.fetched) EXPECT_TRUE(reg.waitFor(name)) << name;
      // What arrived ahead is handed over decoded.
      auto doc = prefetching.GetDocument(Context(), c.fetched.back());
      ASSERT_TRUE(doc.ok()) << doc.error().Message();
      EXPECT_EQ(prefetching.served(), 1u);
    }
    for (const std::string& name : c.never) EXPECT_FALSE(reg.asked(name)) << name;
  }
}

TEST(PrefetchTest, CancellationStopsEveryFetch) {
  memoryRegistry reg = syntheticRegistry(400);
  lockedRegistry slow(reg, std::chrono::hours(1));  // only cancellation ends a request
  Context ctx = Context::WithCancel(Context());
  std::thread canceller([&] {
    while (slow.active.load() < 2) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  auto out = resolveWith(slow, syntheticManifest(), 16, ctx);
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), Canceled())) << out.error().Message();
  EXPECT_EQ(slow.active.load(), 0);  // no fetch outlives the resolution
}

}  // namespace
}  // namespace zelk::resolve
