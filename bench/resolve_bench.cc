// Resolution of a synthetic registry of 1,000 to 4,000 packages with peer
// dependencies at every depth and dependency cycles, served from memory, so
// that only the resolver is measured: how its time grows with the graph.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "resolve/test_registry.h"
#include "resolve/types.h"

namespace {

using namespace zelk;

// Resolves the project whose manifest is given, afresh, once per iteration.
size_t resolveLoop(benchmark::State& state, resolve::testing::memoryRegistry& reg, std::string_view manifest) {
  resolve::testing::tempProject project;
  if (!project.write("package.json", manifest)) {
    state.SkipWithError("cannot write the project");
    return 0;
  }
  resolve::Resolver resolver(reg);
  resolve::Options options;
  options.OS = "linux";
  options.CPU = "x64";
  options.Libc = "glibc";
  auto discovered = resolve::testing::projectAt(project.path());
  if (!discovered.ok()) {
    state.SkipWithError(discovered.error().Message().c_str());
    return 0;
  }
  size_t packages = 0;
  for (auto _ : state) {
    auto got = resolver.Resolve(Context(), *discovered, {}, options);
    if (!got.ok()) {
      state.SkipWithError(got.error().Message().c_str());
      return 0;
    }
    packages = got->File.Packages.size();
    benchmark::DoNotOptimize(got->Bytes.data());
  }
  return packages;
}

void BM_ResolveSynthetic(benchmark::State& state) {
  resolve::testing::memoryRegistry reg = resolve::testing::syntheticRegistry(static_cast<int>(state.range(0)));
  size_t packages = resolveLoop(state, reg, resolve::testing::syntheticManifest());
  state.counters["packages"] = static_cast<double>(packages);
  state.counters["us_per_package"] = benchmark::Counter(
      static_cast<double>(packages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveSynthetic)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The fixture's webapp project (97 packages from real metadata documents).
void BM_ResolveWebapp(benchmark::State& state) {
  resolve::testing::memoryRegistry reg = resolve::testing::fixtureRegistry();
  auto manifest = platform::ReadFile(resolve::testing::fixtureDir() + "/projects/webapp/package.json");
  if (!manifest.ok()) {
    state.SkipWithError("cannot read the webapp manifest");
    return;
  }
  resolveLoop(state, reg, *manifest);
}
BENCHMARK(BM_ResolveWebapp)->Unit(benchmark::kMillisecond);

// For comparison, the peer-needs closure done the plain way on the same
// graph shape as BM_ResolveSynthetic: after each package's depth-first
// computation, passes over every set computed so far until one adds
// nothing. The resolver closes each dependency cycle once instead; this
// shows what that saves (the plain way is quadratic in the package count).
void BM_PeerNeedsWholeMemoPasses(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::vector<int>> children(n);
  std::vector<std::set<std::string>> own(n);
  for (int i = 0; i < n; ++i) {
    for (int c = 3 * i + 1; c <= 3 * i + 3 && c < n; ++c) children[i].push_back(c);
    if (i % 7 == 3 && i < n / 9) children[i].push_back(i / 9);
    if (i % 5 == 0) own[i].insert("peer" + std::to_string(i % 8));
    if (i % 11 == 0) own[i].insert("absent");
  }
  for (auto _ : state) {
    std::map<int, std::set<std::string>> memo;
    std::map<int, std::vector<int>> edges;
    std::function<const std::set<std::string>&(int)> needs = [&](int i) -> const std::set<std::string>& {
      if (auto it = memo.find(i); it != memo.end()) return it->second;
      memo[i] = own[i];
      edges[i];
      for (int c : children[i]) {
        edges[i].push_back(c);
        const std::set<std::string>& below = needs(c);
        std::set<std::string> copy = below;
        memo[i].insert(copy.begin(), copy.end());
      }
      for (bool changed = true; changed;) {
        changed = false;
        for (auto& [node, set] : memo) {
          for (int target : edges[node]) {
            for (const std::string& name : memo[target]) changed |= set.insert(name).second;
          }
        }
      }
      return memo[i];
    };
    benchmark::DoNotOptimize(needs(0).size());
  }
}
BENCHMARK(BM_PeerNeedsWholeMemoPasses)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
