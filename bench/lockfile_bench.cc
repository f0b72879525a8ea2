// Cost of loading and storing zelk.lock as projects grow. Lockfiles of
// 1,000, 4,000 and 16,000 snapshots are generated in memory with the shape a
// real resolution has (a few dependencies per package, shared subtrees,
// packages whose key carries a peer provider), then decoded with validation,
// validated alone, and encoded. The reported complexity should be close to
// O(N).
//
// Run: cmake --build build --target lockfile_bench && build/src/lockfile/lockfile_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "lockfile/types.h"

namespace {

using namespace zelk;
using namespace zelk::lockfile;

// Every tenth package names pkg-0 as a peer, so its key carries pkg-0's
// descriptor; pkg-0 is declared by the root importer and resolves the same
// everywhere, which keeps every context consistent.
bool hasPeer(int i) { return i % 10 == 5; }

std::string name(int i) { return Sprintf("pkg-%d", i); }

File generate(int n) {
  std::vector<std::string> keys(n);
  for (int i = 0; i < n; ++i) {
    std::map<std::string, std::string, std::less<>> context;
    if (hasPeer(i)) context["pkg-0"] = "pkg-0@1.0.0";
    keys[i] = PackageID(name(i), "1.0.0", context);
  }
  File f = New(Settings{"linux", "x64", "glibc", {}, {}});
  for (int i = 0; i < n; ++i) {
    Package p = NewPackage();
    p.Name = name(i);
    p.Version = "1.0.0";
    p.Resolved = Sprintf("https://r.example/%s/-/%s-1.0.0.tgz", p.Name, p.Name);
    p.Integrity = Sprintf("sha512-%064d", i);
    // Edges point forward so that most of the graph hangs below a few
    // roots, and spread out so that subtrees are shared.
    for (int j : {i + 1, 2 * i + 3, 3 * i + 7}) {
      if (j < n) p.Dependencies[name(j)] = Dependency{"^1.0.0", keys[j], "", ""};
    }
    if (i % 7 == 3) p.OptionalDependencies["fsevents"] = Dependency{"^2.3.0", "", "", "platform"};
    if (hasPeer(i)) {
      p.PeerDependencies["pkg-0"] = "^1.0.0";
      p.PeerContext["pkg-0"] = "1.0.0";
      p.ResolutionContext["pkg-0"] = "pkg-0@1.0.0";
    }
    f.Packages[keys[i]] = std::move(p);
  }
  Importer root = NewImporter();
  for (int i = 0; i < n; i += 10) root.Dependencies[name(i)] = Dependency{"^1.0.0", keys[i], "", ""};
  root.DevDependencies["tool"] = Dependency{"workspace:*", "workspace:packages/tool", "", ""};
  f.Importers["."] = std::move(root);
  Importer tool = NewImporter();
  tool.Dependencies["pkg-0"] = Dependency{"^1.0.0", keys[0], "", ""};
  if (n > 1) tool.Dependencies[name(1)] = Dependency{"^1.0.0", keys[1], "", ""};
  f.Importers["packages/tool"] = std::move(tool);
  f.Workspaces["packages/tool"] = Workspace{"tool", "1.0.0", "packages/tool"};
  return f;
}

void BM_Parse(benchmark::State& state) {
  const std::string bytes = Marshal(generate(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    auto f = Parse(bytes);
    if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Validate(benchmark::State& state) {
  const File f = generate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Status st = Validate(f);
    if (!st.ok()) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetComplexityN(state.range(0));
}

void BM_Marshal(benchmark::State& state) {
  const File f = generate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = Marshal(f);
    if (!bytes.ok()) state.SkipWithError(bytes.error().Message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(state.range(0));
}

// What a normal install does with an existing lockfile: read and validate
// it, then encode the result again to compare with the file's bytes.
void BM_ParseValidateMarshal(benchmark::State& state) {
  const std::string bytes = Marshal(generate(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    auto f = Parse(bytes);
    if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
    Status st = Validate(*f);
    auto again = Marshal(*f);
    if (!again.ok() || *again != bytes) state.SkipWithError("re-encoding changed the bytes");
    benchmark::DoNotOptimize(again);
  }
  state.SetComplexityN(state.range(0));
}

#define LOCKFILE_SIZES ->Arg(1000)->Arg(4000)->Arg(16000)->Complexity()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Parse) LOCKFILE_SIZES;
BENCHMARK(BM_Validate) LOCKFILE_SIZES;
BENCHMARK(BM_Marshal) LOCKFILE_SIZES;
BENCHMARK(BM_ParseValidateMarshal) LOCKFILE_SIZES;

}  // namespace

BENCHMARK_MAIN();
