// The work of semver_bench done by node's semver package, the peer we
// measure against: semver.satisfies(version, range) on every pair of
// bench/data/semver_cases.txt (parsing both texts, as the package does with
// its own range cache), then range.test(version) on objects parsed
// beforehand, each distinct text once. Prints one JSON object with nanoseconds per operation.
'use strict';
const fs = require('fs');
const path = require('path');
const semver = require(path.join(__dirname, 'tools', 'node_modules', 'semver'));

const pairs = [];
let versions = [];
let ranges = [];
const flush = () => {
  for (const r of ranges) for (const v of versions) pairs.push([r, v]);
  versions = [];
  ranges = [];
};
for (const line of fs.readFileSync(path.join(__dirname, 'data', 'semver_cases.txt'), 'utf8').split('\n')) {
  if (line.length < 2) continue;
  const text = line.slice(2);
  if (line[0] === 'p') flush();
  else if (line[0] === 'v') versions.push(text);
  else if (line[0] === 'r') ranges.push(text);
}
flush();

// The best of SEMVER_BENCH_REPETITIONS (default 3) timings of at least
// minNanos each, after a warm-up.
// Time is the process's CPU time (user and system, every thread, so the
// garbage collector's work counts): on a machine shared with other work the
// wall clock says more about the neighbours than about the code.
function cpuNanos() {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
}

function timeRounds(fn, minNanos) {
  fn();
  let best = Infinity;
  const repetitions = Number(process.env.SEMVER_BENCH_REPETITIONS || 3);
  for (let repetition = 0; repetition < repetitions; repetition++) {
    let rounds = 0;
    const start = cpuNanos();
    let elapsed = 0;
    while (elapsed < minNanos) {
      fn();
      rounds++;
      elapsed = cpuNanos() - start;
    }
    best = Math.min(best, elapsed / rounds);
  }
  return best;
}

let matched = 0;
const parseAndSatisfy = () => {
  matched = 0;
  for (const [r, v] of pairs) if (semver.satisfies(v, r)) matched++;
};
const parseNs = timeRounds(parseAndSatisfy, 1e9) / pairs.length;

const rangesByText = new Map();
const versionsByText = new Map();
const parsed = [];
for (const [r, v] of pairs) {
  try {
    if (!rangesByText.has(r)) rangesByText.set(r, new semver.Range(r));
    if (!versionsByText.has(v)) versionsByText.set(v, new semver.SemVer(v));
  } catch {
    continue;
  }
  parsed.push([rangesByText.get(r), versionsByText.get(v)]);
}
let sink = 0;
const satisfyOnly = () => {
  for (const [range, version] of parsed) if (range.test(version)) sink++;
};
const satisfyNs = timeRounds(satisfyOnly, 1e9) / parsed.length;

console.log(JSON.stringify({
  semver: require(path.join(__dirname, 'tools', 'node_modules', 'semver', 'package.json')).version,
  pairs: pairs.length,
  matched,
  parse_and_satisfies_ns: parseNs,
  satisfies_ns: satisfyNs,
  sink: sink > 0,
}));
