#!/usr/bin/env bash
# Resolves the registry fixture's webapp project to a lockfile, without
# installing anything, with zelk's resolver, `npm install --package-lock-only`
# and `pnpm install --lockfile-only`, against the fixture registry served on
# 127.0.0.1 with 0 ms and 20 ms of latency per response:
#   bench/resolve.sh [build-dir] [runs]
# Every run starts cold: a fresh project copy and fresh npm/pnpm caches.
# Prints the median wall time and the median peak memory (RSS) of each side.
# pnpm is installed into the git-ignored bench/tools/ when missing. The build
# of resolve_lockfile takes the lock file $ZELK_BUILD_LOCK when that is set.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
runs=${2:-5}

if [ ! -x bench/tools/node_modules/.bin/pnpm ]; then
  npm install --silent --prefix bench/tools pnpm >/dev/null
fi
pnpm=$root/bench/tools/node_modules/.bin/pnpm
. bench/lib.sh
locked cmake --build "$build" --target resolve_lockfile >/dev/null
zelk=$(realpath "$(find "$build" -name resolve_lockfile -type f -perm -u+x | head -1)")
registry_tool=$root/bench/fixture-registry

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# run <name> <command...>: the command runs in a fresh copy of the project
# ($dir) with fresh caches ($cache); prints "<name> <median s> <median MB>".
measure() {
  local name=$1
  shift
  : >"$work/$name.times"
  for _ in $(seq "$runs"); do
    rm -rf "$work/p" "$work/cache"
    mkdir -p "$work/p" "$work/cache"
    cp tests/fixtures/registry/projects/webapp/package.json "$work/p/"
    dir=$work/p cache=$work/cache
    (cd "$work/p" && /usr/bin/time -f "%e %M" -o "$work/one" "$@" >/dev/null 2>"$work/err") || {
      echo "$name failed:" >&2
      cat "$work/err" >&2
      exit 1
    }
    cat "$work/one" >>"$work/$name.times"
  done
  printf '%-6s %8.2f s %8.1f MB\n' "$name" "$(cut -d' ' -f1 "$work/$name.times" | median)" \
    "$(cut -d' ' -f2 "$work/$name.times" | median | awk '{print $1 / 1024}')"
}

for latency in 0 20; do
  rm -f "$work/url"
  "$registry_tool" --port 0 --latency-ms "$latency" >"$work/url" 2>/dev/null &
  pid=$!
  until [ -s "$work/url" ]; do sleep 0.05; done
  url=$(head -n1 "$work/url")
  echo "== webapp (97 packages), latency ${latency} ms, median of $runs cold runs"
  measure zelk sh -c "exec '$zelk' . '$url'"
  measure npm sh -c "exec npm install --package-lock-only --ignore-scripts --no-audit --no-fund --registry '$url' --cache '$work/cache'"
  measure pnpm sh -c "exec '$pnpm' install --lockfile-only --ignore-scripts --registry '$url' --store-dir '$work/cache/store' --cache-dir '$work/cache/meta' --config.confirmModulesPurge=false"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
