// Checks an installed project from node's side: for every package placed
// under node_modules/.zelk, node's module lookup from the package's real
// directory finds each declared dependency and peer at the locked version,
// and finds no other package through .zelk. (The upward lookup still
// reaches the root's own node_modules, which holds the .zelk directory.)
// Prints one line per fault, then "checked N packages".
// Usage: node check_isolation.js <project root>
'use strict';
const fs = require('fs');
const path = require('path');
const Module = require('module');

const root = path.resolve(process.argv[2]);
const lock = JSON.parse(fs.readFileSync(path.join(root, 'zelk.lock'), 'utf8'));
const placed = path.join(root, 'node_modules', '.zelk');
const faults = [];

// Where node's lookup finds name from dir: the path it meets and the real
// directory behind it; null when nowhere.
function find(dir, name) {
  for (const base of Module._nodeModulePaths(dir)) {
    const candidate = path.join(base, name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return {at: candidate, real: fs.realpathSync(candidate)};
  }
  return null;
}

function lookup(dir, name) {
  const found = find(dir, name);
  return found === null ? null : found.real;
}

function packagesIn(nodeModules) {
  const out = [];
  for (const entry of fs.readdirSync(nodeModules, {withFileTypes: true})) {
    if (!entry.isDirectory()) continue;
    if (entry.name.startsWith('@')) {
      for (const inner of fs.readdirSync(path.join(nodeModules, entry.name), {withFileTypes: true})) {
        if (inner.isDirectory()) out.push(entry.name + '/' + inner.name);
      }
    } else if (!entry.name.startsWith('.')) {
      out.push(entry.name);
    }
  }
  return out;
}

const allNames = new Set(Object.values(lock.packages).map((p) => p.name));
let checked = 0;
for (const dir of fs.readdirSync(placed)) {
  for (const name of packagesIn(path.join(placed, dir, 'node_modules'))) {
    const real = path.join(placed, dir, 'node_modules', name);
    const manifest = JSON.parse(fs.readFileSync(path.join(real, 'package.json'), 'utf8'));
    const keys = Object.keys(lock.packages).filter(
        (k) => lock.packages[k].name === manifest.name && lock.packages[k].version === manifest.version);
    if (keys.length === 0) faults.push(`${real}: not in the lockfile`);
    const declared = new Set([name]);
    for (const key of keys) {
      const pkg = lock.packages[key];
      const wanted = {};
      for (const table of ['dependencies', 'optionalDependencies', 'autoInstalledPeers']) {
        for (const [dep, d] of Object.entries(pkg[table] || {})) {
          if (d.resolution) wanted[dep] = lock.packages[d.resolution] ? lock.packages[d.resolution].version : null;
        }
      }
      for (const [peer, version] of Object.entries(pkg.peerContext || {})) wanted[peer] = version;
      for (const [dep, version] of Object.entries(wanted)) {
        declared.add(dep);
        const found = lookup(real, dep);
        if (found === null) {
          faults.push(`${manifest.name}@${manifest.version}: ${dep} not found`);
          continue;
        }
        const got = JSON.parse(fs.readFileSync(path.join(found, 'package.json'), 'utf8')).version;
        if (version !== null && got !== version) {
          faults.push(`${manifest.name}@${manifest.version}: ${dep} is ${got}, locked ${version}`);
        }
      }
    }
    for (const other of allNames) {
      if (declared.has(other)) continue;
      const found = find(real, other);
      if (found !== null && found.at.startsWith(placed + path.sep)) {
        faults.push(`${manifest.name}@${manifest.version}: undeclared ${other} reachable`);
      }
    }
    checked++;
  }
}
for (const f of faults) console.log(f);
console.log(`checked ${checked} packages`);
