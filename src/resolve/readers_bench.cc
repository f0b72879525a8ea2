// The two readers of what a project holds that grow with its size: the
// versions of a package-lock.json and the override rules. Both are linear;
// a reader that scanned for every entry would show here as quadratic.

#include <benchmark/benchmark.h>

#include <string>

#include "manifest/manifest.h"
#include "resolve/internal/overrides.h"
#include "resolve/internal/starting.h"
#include "workspace/workspace.h"

namespace zelk::resolve {
namespace {

// Reading the versions a package-lock.json of n installed copies holds,
// as a project without zelk.lock does: every copy's dependencies looked up
// the way node finds them. Grows linearly with n.
void BM_PackageLockStartingPoint(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string doc = R"({"lockfileVersion": 3, "packages": {"": {"dependencies": {"p0": "1.0.0"}})";
  for (int i = 0; i < n; ++i) {
    // Half nested below another copy, so lookups climb.
    std::string key = i % 2 == 0 ? "node_modules/p" + std::to_string(i)
                                 : "node_modules/p" + std::to_string(i - 1) + "/node_modules/p" + std::to_string(i);
    doc += ", \"" + key + "\": {\"version\": \"1.0.0\", \"dependencies\": {\"p" + std::to_string(i + 1) +
           "\": \"1.0.0\", \"p" + std::to_string(i / 2) + "\": \"1.0.0\"}}";
  }
  doc += "}}";
  workspace::Project project;
  Options options;
  for (auto _ : state) {
    auto start = startingPoint::fromPackageLock(doc, project, options);
    if (!start.ok() || !*start) state.SkipWithError("package-lock.json not read");
    benchmark::DoNotOptimize(start);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PackageLockStartingPoint)->Arg(12500)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Reading n override rules, each with a nested rule below it. Grows
// linearly with n.
void BM_OverridesRead(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string doc = R"({"name": "root", "version": "1.0.0", "overrides": {)";
  for (int i = 0; i < n; ++i) {
    doc += (i == 0 ? "" : ", ") + std::string("\"p") + std::to_string(i) + "\": {\".\": \"1.0.0\", \"q\": \"2.0.0\"}";
  }
  doc += "}}";
  auto root = manifest::Parse("package.json", doc);
  if (!root.ok()) {
    state.SkipWithError(root.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto rules = overrideSet::read(**root);
    if (!rules.ok()) state.SkipWithError(rules.error().Message().c_str());
    benchmark::DoNotOptimize(rules);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OverridesRead)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::resolve

BENCHMARK_MAIN();
