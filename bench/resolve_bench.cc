// Resolution of a synthetic registry of 1,000 to 4,000 packages with peer
// dependencies at every depth and dependency cycles, served from memory, so
// that only the resolver is measured: how its time grows with the graph.

#include <benchmark/benchmark.h>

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
  resolve::Resolver resolver;
  resolver.Registry = &reg;
  resolve::Options options;
  options.Dir = project.path();
  options.Mode = resolve::Mode::NoLockfile;
  options.OS = "linux";
  options.CPU = "x64";
  options.Libc = "glibc";
  size_t packages = 0;
  for (auto _ : state) {
    auto got = resolver.Resolve(Context(), options);
    if (!got) {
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
  if (!manifest) {
    state.SkipWithError("cannot read the webapp manifest");
    return;
  }
  resolveLoop(state, reg, *manifest);
}
BENCHMARK(BM_ResolveWebapp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
