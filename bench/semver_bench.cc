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
  if (!r.ok()) return false;
  auto v = zelk::semver::ParseVersion(c.version);
  if (!v.ok()) return false;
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
// text once and kept side by side, as a resolver keeps a package's versions.
void BM_Satisfies(benchmark::State& state) {
  std::vector<zelk::semver::Range> ranges;
  std::vector<zelk::semver::Version> versions;
  std::unordered_map<std::string_view, size_t> rangeIndex;
  std::unordered_map<std::string_view, size_t> versionIndex;
  std::vector<std::pair<size_t, size_t>> all;
  for (const SemverCase& c : cases()) {
    auto r = rangeIndex.find(c.range);
    if (r == rangeIndex.end()) {
      auto parsed = zelk::semver::ParseRange(c.range);
      if (!parsed.ok()) continue;
      ranges.push_back(std::move(*parsed));
      r = rangeIndex.emplace(c.range, ranges.size() - 1).first;
    }
    auto v = versionIndex.find(c.version);
    if (v == versionIndex.end()) {
      auto parsed = zelk::semver::ParseVersion(c.version);
      if (!parsed.ok()) continue;
      versions.push_back(std::move(*parsed));
      v = versionIndex.emplace(c.version, versions.size() - 1).first;
    }
    all.emplace_back(r->second, v->second);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ranges[all[i].first].Satisfies(versions[all[i].second]));
    if (++i == all.size()) i = 0;
  }
  state.counters["pairs"] = static_cast<double>(all.size());
}
BENCHMARK(BM_Satisfies);

}  // namespace

BENCHMARK_MAIN();
