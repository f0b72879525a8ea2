#pragma once

// Registry doubles for the module's tests and benchmarks: documents served
// from memory or from the project's copy of the registry fixture, with a
// count of requests per name and failures injected once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/errors.h"
#include "resolve/types.h"

namespace zelk::resolve::testing {

class memoryRegistry : public Registry {
 public:
  std::map<std::string, std::string, std::less<>> documents;
  // A status to answer once for a name, before serving its document.
  std::map<std::string, int, std::less<>> failOnce;
  std::map<std::string, int, std::less<>> requests;

  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override {
    ++requests[std::string(name)];
    if (Error err = ctx.Err(); !err.ok()) return err;
    std::string url = "http://registry.test/" + std::string(name);
    if (auto fail = failOnce.find(name); fail != failOnce.end()) {
      int status = fail->second;
      failOnce.erase(fail);
      return MakeError<registry::RegistryError>(status, "", "", url);
    }
    auto it = documents.find(name);
    if (it == documents.end()) return MakeError<registry::RegistryError>(404, "", "not found", url);
    return it->second;
  }

  size_t total() const {
    size_t n = 0;
    for (const auto& [name, count] : requests) n += count;
    return n;
  }
};

// Another registry made safe to call from several threads: each request
// first waits delay (ending early with ctx) outside the lock, as a request
// over the network would, then asks inner under the lock. A name in failing
// is answered with that status every time.
class lockedRegistry : public Registry {
 public:
  explicit lockedRegistry(memoryRegistry& inner, std::chrono::milliseconds delay = {}) : inner_(inner), delay_(delay) {}
  std::map<std::string, int, std::less<>> failing;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> answered{0};

  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override {
    int now = ++active;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    struct leave {
      lockedRegistry& r;
      ~leave() {
        --r.active;
        ++r.answered;
      }
    } done{*this};
    if (delay_.count() > 0 && ctx.WaitFor(delay_)) {
      std::lock_guard lock(mutex_);
      ++inner_.requests[std::string(name)];
      return ctx.Err();
    }
    std::lock_guard lock(mutex_);
    if (auto fail = failing.find(name); fail != failing.end()) {
      ++inner_.requests[std::string(name)];
      return MakeError<registry::RegistryError>(fail->second, "", "", "http://registry.test/" + std::string(name));
    }
    return inner_.GetPackage(ctx, name);
  }

 private:
  memoryRegistry& inner_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
};

inline constexpr std::string_view kFixtureRegistryURL = "http://127.0.0.1:4873/";

inline std::string fixtureDir() { return std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry"; }

// Every document of the registry fixture, with its placeholder replaced.
inline memoryRegistry fixtureRegistry() {
  memoryRegistry reg;
  std::string root = fixtureDir() + "/packuments";
  for (std::string_view scope : {std::string_view(), std::string_view("@babel"), std::string_view("@esbuild"),
                                 std::string_view("@types")}) {
    std::string dir = scope.empty() ? root : root + "/" + std::string(scope);
    auto entries = platform::ReadDir(dir);
    if (!entries.ok()) continue;
    for (const auto& entry : *entries) {
      if (entry.IsDir() || !entry.Name.ends_with(".json")) continue;
      auto bytes = platform::ReadFile(dir + "/" + entry.Name);
      if (!bytes.ok()) continue;
      std::string text = std::move(*bytes);
      for (size_t at = text.find("{{REGISTRY}}"); at != std::string::npos; at = text.find("{{REGISTRY}}", at)) {
        text.replace(at, 12, kFixtureRegistryURL);
      }
      std::string name = entry.Name.substr(0, entry.Name.size() - 5);
      if (!scope.empty()) name = std::string(scope) + "/" + name;
      reg.documents[name] = std::move(text);
    }
  }
  return reg;
}

// A synthetic registry of n packages p0..p(n-1) for scale tests: a tree of
// three children per package, some packages depending back on an ancestor
// (cycles), peers on peer0..peer7 at every depth, some of them optional and
// unprovided, platform-specific optional dependencies, and packages near the
// leaves that bring their own provider of a peer for their small subtrees. The importer manifest
// to resolve it is syntheticManifest().
inline memoryRegistry syntheticRegistry(int n) {
  memoryRegistry reg;
  auto version = [](std::string_view name, std::string_view v, const std::string& members) {
    return Sprintf(R"("%s":{"name":"%s","version":"%s",%s"dist":{"tarball":"http://registry.test/%s/-/%s-%s.tgz","integrity":"sha512-%s%s"}})",
                   v, name, v, members, name, name, v, name, v);
  };
  for (int i = 0; i < n; ++i) {
    std::string name = Sprintf("p%d", i);
    std::string deps, peers, optional;
    auto add = [](std::string& list, const std::string& entry) { list += (list.empty() ? "" : ",") + entry; };
    for (int c = 3 * i + 1; c <= 3 * i + 3 && c < n; ++c) add(deps, Sprintf(R"("p%d":"^1")", c));
    if (i % 7 == 3 && i < n / 9) add(deps, Sprintf(R"("p%d":"^1")", i / 9));
    if (i % 17 == 0 && i >= n / 9 && i < n / 3) add(deps, Sprintf(R"("peer%d":"1.0.0")", i % 8));
    if (i % 5 == 0) add(peers, Sprintf(R"("peer%d":"^1")", i % 8));
    if (i % 11 == 0) add(peers, R"("absent":"^1")");
    if (i % 13 == 0) add(optional, Sprintf(R"("native%d":"^1")", i % 3));
    std::string members;
    if (!deps.empty()) members += "\"dependencies\":{" + deps + "},";
    if (!optional.empty()) members += "\"optionalDependencies\":{" + optional + "},";
    if (!peers.empty()) members += "\"peerDependencies\":{" + peers + "},";
    if (i % 11 == 0) members += R"("peerDependenciesMeta":{"absent":{"optional":true}},)";
    reg.documents[name] = Sprintf(R"({"name":"%s","versions":{%s}})", name, version(name, "1.0.0", members));
  }
  for (int k = 0; k < 8; ++k) {
    std::string name = Sprintf("peer%d", k);
    reg.documents[name] =
        Sprintf(R"({"name":"%s","versions":{%s,%s}})", name, version(name, "1.0.0", ""), version(name, "1.1.0", ""));
  }
  for (int k = 0; k < 3; ++k) {
    std::string name = Sprintf("native%d", k);
    reg.documents[name] = Sprintf(R"({"name":"%s","versions":{%s}})", name, version(name, "1.0.0", R"("os":["darwin"],)"));
  }
  return reg;
}

inline std::string syntheticManifest() {
  std::string deps = R"("p0":"^1")";
  for (int k = 0; k < 8; ++k) deps += Sprintf(R"(,"peer%d":"^1")", k);
  return R"({"name":"synthetic","dependencies":{)" + deps + "}}";
}

// The project in dir, as a resolution takes it.
inline Result<std::shared_ptr<const workspace::Project>> projectAt(const std::string& dir) {
  return std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(dir)));
}

// Resolves the project in dir afresh, for linux on x64 with glibc.
inline Result<Resolved> resolveFresh(Registry& reg, const std::string& dir, size_t prefetch = 0,
                                     const Context& ctx = Context()) {
  Resolver r(reg);
  Options o;
  o.OS = "linux";
  o.CPU = "x64";
  o.Libc = "glibc";
  o.Parallelism.MetadataRequests = prefetch;
  return r.Resolve(ctx, ZELK_TRY(projectAt(dir)), {}, o);
}

// A project directory of a test, removed at its end.
class tempProject {
 public:
  tempProject() {
    auto dir = platform::TempDir::Make("", "resolve-project-*");
    if (dir.ok()) dir_.emplace(std::move(*dir));
  }
  const std::string& path() const { return dir_->Path(); }
  bool write(const std::string& rel, std::string_view text) const {
    std::string full = platform::Join(path(), rel);
    return platform::MkdirAll(platform::Dir(full), 0755).ok() && platform::WriteFile(full, text, 0644).ok();
  }
  std::string read(const std::string& rel) const {
    auto bytes = platform::ReadFile(platform::Join(path(), rel));
    return bytes.ok() ? *bytes : std::string("<missing>");
  }

 private:
  std::optional<platform::TempDir> dir_;
};

}  // namespace zelk::resolve::testing
