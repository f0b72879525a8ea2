#!/usr/bin/env bash
# Installs the registry fixture's webapp project (97 packages) from the
# fixture registry on 127.0.0.1 with zelk and with npm, side by side in
# one hyperfine run:
#   bench/install.sh [build-dir] [runs]
# cold: no node_modules, no lockfile, empty caches (every archive fetched);
# warm: lockfile and filled cache kept, node_modules removed.
# Scripts are ignored on both sides; npm writes no audit or fund report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
runs=${2:-5}
flock /work/build.lock cmake --build "$build" --target zelk >/dev/null
zelk=$(realpath "$build/zelk")

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench/fixture-registry --port 0 >"$work/url" 2>/dev/null &
pid=$!
until [ -s "$work/url" ]; do sleep 0.05; done
url=$(head -n1 "$work/url")
mkdir -p "$work/zelk" "$work/npm" "$work/home"
cp tests/fixtures/registry/projects/webapp/package.json "$work/zelk/"
cp tests/fixtures/registry/projects/webapp/package.json "$work/npm/"
export HOME=$work/home NPM_CONFIG_REGISTRY=$url npm_config_registry=$url XDG_CACHE_HOME=$work/xdg
npm_flags="--ignore-scripts --no-audit --no-fund --cache $work/npm-cache --prefer-offline"

echo "== webapp (97 packages) from $url"
hyperfine --runs "$runs" --style basic \
  --prepare "rm -rf $work/zelk/node_modules $work/zelk/zelk.lock $work/zelk-cache" \
  -n "zelk install (cold)" "cd $work/zelk && $zelk install --ignore-scripts --cache $work/zelk-cache" \
  --prepare "rm -rf $work/npm/node_modules $work/npm/package-lock.json $work/npm-cache" \
  -n "npm install (cold)" "cd $work/npm && npm install $npm_flags" \
  --prepare "rm -rf $work/zelk/node_modules" \
  -n "zelk install (warm)" "cd $work/zelk && $zelk install --ignore-scripts --cache $work/zelk-cache" \
  --prepare "rm -rf $work/npm/node_modules" \
  -n "npm install (warm)" "cd $work/npm && npm install $npm_flags"
