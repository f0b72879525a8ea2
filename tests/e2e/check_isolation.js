// Checks an installed project from node's side: for every package placed
// under node_modules/.zelk, node's module lookup from the package's real
// directory finds each declared dependency and peer at the locked version,
// finds no other package through .zelk but through the hoisted links of
// .zelk/node_modules, and finds each bundled dependency
// inside the package itself, as its archive ships it (and what that bundled
// package requires). From every importer, the lookup finds each locked
// direct dependency at its version. (The upward lookup still reaches the
// root's own node_modules, which holds the .zelk directory.)
// Each hoisted link in .zelk/node_modules leads to a placed package of its
// name.
// Prints one line per fault, then "checked N packages"; exits 1 on a fault.
// Usage: node check_isolation.js <project root>
'use strict';
const fs = require('fs');
const path = require('path');
const Module = require('module');

const root = fs.realpathSync(process.argv[2]);
const lock = JSON.parse(fs.readFileSync(path.join(root, 'zelk.lock'), 'utf8'));
const placed = path.join(root, 'node_modules', '.zelk');
const hoisted = path.join(placed, 'node_modules');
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

// The package directories in nodeModules; with links, also the links.
function packagesIn(nodeModules, links = false) {
  const out = [];
  const wanted = (entry) => entry.isDirectory() || (links && entry.isSymbolicLink());
  for (const entry of fs.readdirSync(nodeModules, {withFileTypes: true})) {
    if (!wanted(entry)) continue;
    if (entry.name.startsWith('@')) {
      for (const inner of fs.readdirSync(path.join(nodeModules, entry.name), {withFileTypes: true})) {
        if (wanted(inner)) out.push(entry.name + '/' + inner.name);
      }
    } else if (!entry.name.startsWith('.')) {
      out.push(entry.name);
    }
  }
  return out;
}

function manifestOf(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
}

// Each name in wanted (name -> locked version, or null for any) is found
// from dir at that version.
function expectFound(dir, label, wanted) {
  for (const [dep, version] of Object.entries(wanted)) {
    const found = lookup(dir, dep);
    if (found === null) {
      faults.push(`${label}: ${dep} not found`);
      continue;
    }
    const got = manifestOf(found).version;
    if (version !== null && got !== version) faults.push(`${label}: ${dep} is ${got}, locked ${version}`);
  }
}

// Whether the locked package is placed: an optional one that failed is
// dropped, and its links with it.
const placedDirs = fs.readdirSync(placed).filter((d) => d !== 'node_modules');
function isPlaced(pkg) {
  const base = `${pkg.name.replace('/', '+')}@${pkg.version}`;
  return placedDirs.some((d) => d === base || d.startsWith(base + '_'));
}

// The locked versions of a lockfile entry's resolved dependencies, but for
// optional ones that were dropped.
function lockedVersions(entry, tables) {
  const wanted = {};
  for (const table of tables) {
    for (const [dep, d] of Object.entries(entry[table] || {})) {
      const pkg = d.resolution && lock.packages[d.resolution];
      if (!pkg || (table === 'optionalDependencies' && !isPlaced(pkg))) continue;
      wanted[dep] = pkg.version;
    }
  }
  return wanted;
}

// A bundled dependency comes from the package's own node_modules, and what
// it requires in turn is found from there. Returns the bundled names.
function checkBundled(real, manifest, label) {
  const listed = manifest.bundleDependencies || manifest.bundledDependencies || [];
  const names = listed === true ? Object.keys(manifest.dependencies || {}) : listed;
  for (const name of names) {
    const found = lookup(real, name);
    if (found === null || !found.startsWith(path.join(real, 'node_modules') + path.sep)) {
      faults.push(`${label}: bundled ${name} is not the package's own`);
      continue;
    }
    const inner = manifestOf(found);
    const wanted = {};
    for (const dep of Object.keys(inner.dependencies || {})) wanted[dep] = null;
    expectFound(found, `${label} > ${name}`, wanted);
  }
  return names;
}

for (const [dir, importer] of Object.entries(lock.importers || {})) {
  expectFound(path.join(root, dir), `importer ${dir}`,
              lockedVersions(importer, ['dependencies', 'devDependencies', 'optionalDependencies', 'autoInstalledPeers']));
}

const allNames = new Set(Object.values(lock.packages).map((p) => p.name));
let checked = 0;
for (const dir of placedDirs) {
  for (const name of packagesIn(path.join(placed, dir, 'node_modules'))) {
    const real = path.join(placed, dir, 'node_modules', name);
    const manifest = manifestOf(real);
    const label = `${manifest.name}@${manifest.version}`;
    const keys = Object.keys(lock.packages).filter(
        (k) => lock.packages[k].name === manifest.name && lock.packages[k].version === manifest.version);
    if (keys.length === 0) faults.push(`${real}: not in the lockfile`);
    const declared = new Set([name]);
    for (const key of keys) {
      const pkg = lock.packages[key];
      const wanted = lockedVersions(pkg, ['dependencies', 'optionalDependencies', 'autoInstalledPeers']);
      for (const [peer, version] of Object.entries(pkg.peerContext || {})) wanted[peer] = version;
      for (const dep of Object.keys(wanted)) declared.add(dep);
      expectFound(real, label, wanted);
    }
    for (const bundled of checkBundled(real, manifest, label)) declared.add(bundled);
    for (const other of allNames) {
      if (declared.has(other)) continue;
      const found = find(real, other);
      if (found !== null && found.at.startsWith(placed + path.sep) && !found.at.startsWith(hoisted + path.sep)) {
        faults.push(`${label}: undeclared ${other} reachable`);
      }
    }
    checked++;
  }
}
if (fs.existsSync(hoisted)) {
  for (const name of packagesIn(hoisted, true)) {
    const real = fs.realpathSync(path.join(hoisted, name));
    if (!real.startsWith(placed + path.sep) || manifestOf(real).name !== name) {
      faults.push(`hoisted ${name}: leads to ${real}`);
    }
  }
}
for (const f of faults) console.log(f);
console.log(`checked ${checked} packages`);
process.exit(faults.length === 0 ? 0 : 1);
