// check-tree.js <project>: node's own lookup, started from the real
// directory of every installed package reachable from the project, must
// find each declared dependency and each required peer; a bundled
// dependency must be found inside the package that bundles it. Prints one
// line per problem and exits 1 when there is any.
'use strict';
const fs = require('fs');
const path = require('path');

const root = fs.realpathSync(process.argv[2] || '.');
const problems = [];
const seen = new Set();

function lookup(dir, name) {
  for (let d = dir; ; d = path.dirname(d)) {
    const manifest = path.join(d, 'node_modules', name, 'package.json');
    if (fs.existsSync(manifest)) return fs.realpathSync(path.dirname(manifest));
    if (path.dirname(d) === d) return null;
  }
}

function visit(dir) {
  if (seen.has(dir)) return;
  seen.add(dir);
  const m = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const optional = m.optionalDependencies || {};
  const peerMeta = m.peerDependenciesMeta || {};
  const bundled = m.bundleDependencies || m.bundledDependencies || [];
  const bundledNames = bundled === true ? Object.keys(m.dependencies || {}) : bundled;
  const needed = Object.keys(m.dependencies || {}).filter((n) => !(n in optional));
  for (const n of Object.keys(m.peerDependencies || {})) if (!(peerMeta[n] && peerMeta[n].optional)) needed.push(n);
  for (const n of needed) {
    const found = lookup(dir, n);
    const where = `${m.name}@${m.version} (${path.relative(root, dir) || '.'})`;
    if (found === null) {
      problems.push(`missing: ${where} needs ${n}`);
      continue;
    }
    if (bundledNames.includes(n) && !found.startsWith(path.join(dir, 'node_modules') + path.sep)) {
      problems.push(`not bundled: ${where} finds ${n} at ${path.relative(root, found)}`);
    }
    visit(found);
  }
  for (const n of Object.keys(optional)) {
    const found = lookup(dir, n);
    if (found !== null) visit(found);
  }
}

visit(root);
for (const p of problems) console.log(p);
process.exit(problems.length === 0 ? 0 : 1);
