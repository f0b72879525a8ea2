#!/usr/bin/env bash
# What kept registry documents save: the webapp fixture and the large tree
# resolved (install --lockfile-only, no zelk.lock) from bench/fixture-registry
# answering after 20 ms, side by side in one hyperfine run per project:
#   with no kept documents (every document sent whole, 200),
#   with kept documents revalidated (304 Not Modified),
#   with kept documents and --prefer-offline (no request at all).
#   bench/documents.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
runs=${2:-10}
zelk=$(realpath "$build/zelk")
w=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$w"' EXIT
serve() {
  bench/fixture-registry --port 0 --latency-ms 20 --root "$1" >"$w/url-$2" 2>/dev/null &
  pids+=($!)
  until [ -s "$w/url-$2" ]; do sleep 0.05; done
}
serve tests/fixtures/registry webapp
serve bench/data/large-registry large
for set in webapp large; do
  url=$(head -n1 "$w/url-$set")
  project=tests/fixtures/registry/projects/webapp
  [ "$set" = large ] && project=bench/data/large-registry/projects/minimist-dev
  mkdir -p "$w/$set/p" "$w/$set/home"
  cp "$project/package.json" "$w/$set/p/"
  run() {
    echo "cd '$w/$set/p' && HOME='$w/$set/home' NPM_CONFIG_REGISTRY=$url '$zelk' install --lockfile-only --cache '$w/$set/cache' $1 >/dev/null"
  }
  sh -c "$(run '')"
  hyperfine -w 1 -r "$runs" \
    --prepare "rm -f '$w/$set/p/zelk.lock'; rm -rf '$w/$set/cache/documents'" -n "$set: no kept documents (200)" "$(run '')" \
    --prepare "rm -f '$w/$set/p/zelk.lock'" -n "$set: kept, revalidated (304)" "$(run '')" \
    --prepare "rm -f '$w/$set/p/zelk.lock'" -n "$set: kept, --prefer-offline" "$(run --prefer-offline)" \
    --export-markdown "$w/$set.md" >/dev/null
  cat "$w/$set.md"
done
