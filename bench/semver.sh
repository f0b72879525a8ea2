#!/usr/bin/env bash
# Compares zelk's version ranges with node's semver package on the ranges and
# versions of the registry fixture (bench/data/semver_cases.txt):
#   bench/semver.sh
# Builds semver_bench in build/ (under the lock file $ZELK_BUILD_LOCK when
# that is set), installs the semver package into bench/tools/ when missing,
# runs both and prints the CPU time per operation of each and the ratio.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ ! -d bench/tools/node_modules/semver ]; then
  npm install --silent --prefix bench/tools semver >/dev/null
fi
. bench/lib.sh
locked sh -c \
  'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build --target semver_bench >/dev/null'

bench=$(find build -name semver_bench -type f -perm -u+x | head -1)
# Both sides run on the same processor (SEMVER_BENCH_CPU, default the last
# one; on a virtual machine the processors can differ in speed by half), in
# turns, three rounds each, and each keeps its best round: the speed also
# drifts over time, and running one side entirely before the other would
# charge the drift to the ratio.
cpu=${SEMVER_BENCH_CPU:-$(($(nproc) - 1))}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in 1 2 3; do
  taskset -c "$cpu" "$bench" --benchmark_format=json --benchmark_min_time=1 2>/dev/null >"$out/zelk-$round.json"
  SEMVER_BENCH_REPETITIONS=1 taskset -c "$cpu" node bench/semver_node.js >"$out/node-$round.json"
done

CPU="$cpu" OUT="$out" node -e '
const fs = require("fs");
const path = require("path");
const read = (side) => [1, 2, 3].map((r) => JSON.parse(fs.readFileSync(path.join(process.env.OUT, `${side}-${r}.json`), "utf8")));
const zelk = read("zelk");
const node = read("node");
const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
const zelkBest = (name) => Math.min(...zelk.map((z) => {
  const b = z.benchmarks.find((x) => x.name === name);
  return b.cpu_time * scale[b.time_unit];
}));
const nodeBest = (field) => Math.min(...node.map((n) => n[field]));
const first = zelk[0].benchmarks.find((x) => x.name === "BM_ParseAndSatisfies");
console.log(`cpu ${process.env.CPU}; pairs: ${node[0].pairs} (zelk ${first.pairs}); satisfied: node ${node[0].matched}, zelk ${first.matched}`);
const row = (what, z, n) =>
  console.log(`${what.padEnd(34)} zelk ${z.toFixed(1).padStart(8)} ns/op CPU   node semver ${node[0].semver} ${n.toFixed(1).padStart(8)} ns/op CPU   ratio ${(n / z).toFixed(1)}x`);
row("parse range + version, satisfies", zelkBest("BM_ParseAndSatisfies"), nodeBest("parse_and_satisfies_ns"));
row("satisfies (pre-parsed)", zelkBest("BM_Satisfies"), nodeBest("satisfies_ns"));
'
