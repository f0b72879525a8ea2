// ParseRange + ParseVersion + Satisfies over the ranges and versions of the
// registry fixture; one benchmark iteration is one (range, version) pair, so
// the reported time is the time per operation. bench/semver.sh runs it
// beside the same work done by node's semver package.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../bench/semver_cases.h"
#include "semver/range.h"
#include "semver/version.h"

namespace {

using zelk::bench::SemverCase;

const std::vector<SemverCase>& cases() {
  static const zelk::bench::SemverCases* all = [] {
    auto* loaded = new zelk::bench::SemverCases;
    zelk::bench::LoadSemverCases(ZELK_SOURCE_DIR "/bench/data/semver_cases.txt", *loaded);
    if (loaded->pairs.empty()) std::abort();
    return loaded;
  }();
  return all->pairs;
}

// Parses both texts and tests them, as a resolver does with a dependency
// value and a version read from metadata; an unparsable range or version
// counts as not satisfied.
bool parseAndSatisfy(const SemverCase& c) {
  auto r = zelk::semver::ParseRange(c.range);
  if (!r) return false;
  auto v = zelk::semver::ParseVersion(c.version);
  if (!v) return false;
  return r->Satisfies(*v);
}

void BM_ParseAndSatisfies(benchmark::State& state) {
  const auto& all = cases();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseAndSatisfy(all[i]));
    if (++i == all.size()) i = 0;
  }
  size_t matched = 0;
  for (const SemverCase& c : all) matched += parseAndSatisfy(c);
  state.counters["pairs"] = static_cast<double>(all.size());
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_ParseAndSatisfies);

// Satisfies alone, on ranges and versions parsed beforehand, each distinct
// text once, as a resolver keeps them.
void BM_Satisfies(benchmark::State& state) {
  std::unordered_map<std::string_view, zelk::semver::Range> ranges;
  std::unordered_map<std::string_view, zelk::semver::Version> versions;
  std::vector<std::pair<const zelk::semver::Range*, const zelk::semver::Version*>> all;
  for (const SemverCase& c : cases()) {
    auto r = ranges.find(c.range);
    if (r == ranges.end()) {
      auto parsed = zelk::semver::ParseRange(c.range);
      if (!parsed) continue;
      r = ranges.emplace(c.range, std::move(*parsed)).first;
    }
    auto v = versions.find(c.version);
    if (v == versions.end()) {
      auto parsed = zelk::semver::ParseVersion(c.version);
      if (!parsed) continue;
      v = versions.emplace(c.version, std::move(*parsed)).first;
    }
    all.emplace_back(&r->second, &v->second);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(all[i].first->Satisfies(*all[i].second));
    if (++i == all.size()) i = 0;
  }
  state.counters["pairs"] = static_cast<double>(all.size());
}
BENCHMARK(BM_Satisfies);

}  // namespace

BENCHMARK_MAIN();
