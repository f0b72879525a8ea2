#!/usr/bin/env bash
# Compares zelk's version ranges with node's semver package on the ranges and
# versions of the registry fixture (bench/data/semver_cases.txt):
#   bench/semver.sh
# Builds semver_bench in build/ (under the shared build lock), installs the
# semver package into bench/tools/ when missing, runs both and prints the
# CPU time per operation of each and the ratio. Each side reports the best
# of three timings.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ ! -d bench/tools/node_modules/semver ]; then
  npm install --silent --prefix bench/tools semver >/dev/null
fi
flock /tmp/zelk-build.lock sh -c \
  'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build --target semver_bench >/dev/null'

bench=$(find build -name semver_bench -type f -perm -u+x | head -1)
zelk_json=$("$bench" --benchmark_format=json --benchmark_min_time=1 --benchmark_repetitions=3 2>/dev/null)
node_json=$(node bench/semver_node.js)

ZELK_JSON="$zelk_json" NODE_JSON="$node_json" node -e '
const z = JSON.parse(process.env.ZELK_JSON);
const n = JSON.parse(process.env.NODE_JSON);
const ns = (name) => {
  const runs = z.benchmarks.filter((x) => x.run_name === name && x.run_type === "iteration");
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  const times = runs.map((b) => b.cpu_time * scale[b.time_unit]);
  return { ns: Math.min(...times), b: runs[0] };
};
const parse = ns("BM_ParseAndSatisfies");
const sat = ns("BM_Satisfies");
console.log(`pairs: ${n.pairs} (zelk ${parse.b.pairs}); satisfied: node ${n.matched}, zelk ${parse.b.matched}`);
const row = (what, zelk, node) =>
  console.log(`${what.padEnd(34)} zelk ${zelk.toFixed(1).padStart(8)} ns/op CPU   node semver ${n.semver} ${node.toFixed(1).padStart(8)} ns/op CPU   ratio ${(node / zelk).toFixed(1)}x`);
row("parse range + version, satisfies", parse.ns, n.parse_and_satisfies_ns);
row("satisfies (pre-parsed)", sat.ns, n.satisfies_ns);
'
