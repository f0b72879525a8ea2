#!/bin/sh
# Metadata fetching against curl: the package documents of the webapp
# fixture's 97 installed packages, fetched one after another from the
# project's fixture registry with 20 ms of latency per response. zelk uses
# one registry client (GetPackage per name); curl fetches the same URLs
# sequentially over one connection in one process. Prints both times.
#
# Usage: bench/registry.sh [build-dir] [runs] [latency-ms]
#   build-dir   a configured build directory (default: build)
#   runs        measured runs per command (default: 10)
#   latency-ms  delay before each response (default: 20)
#
# Needs hyperfine, curl and python3. The build of the benchmark takes the
# lock file $ZELK_BUILD_LOCK when that is set.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-10}
latency=${3:-20}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
for tool in hyperfine curl python3; do
  command -v $tool >/dev/null || { echo "bench/registry.sh: $tool is not installed" >&2; exit 1; }
done

. "$here/bench/lib.sh"
locked cmake --build "$build" --target registry_fetch_bench >/dev/null
bench=$build/src/registry/registry_fetch_bench

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-registry-XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

python3 "$here/bench/fixture-registry" --port 0 --latency-ms "$latency" >"$dir/url" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$dir/url" ] && break; sleep 0.05; done
url=$(head -1 "$dir/url")
[ -n "$url" ] || { echo "bench/registry.sh: the fixture registry did not start" >&2; exit 1; }

# One name per installed package (name@version without the version).
python3 - "$here/tests/fixtures/registry/closure.json" "$url" "$dir" <<'PY'
import json, sys, urllib.parse
closure, url, out = sys.argv[1:]
names = [p.rsplit("@", 1)[0] for p in json.load(open(closure))["projects"]["webapp"]["packages"]]
with open(out + "/names", "w") as f:
    f.write("".join(n + "\n" for n in names))
with open(out + "/curl.cfg", "w") as f:
    for n in names:
        f.write('url = "%s%s"\noutput = "/dev/null"\n' % (url, urllib.parse.quote(n, safe="@")))
PY
echo "$(wc -l <"$dir/names") documents from $url with ${latency} ms latency"
"$bench" "$url" "$dir/names"

hyperfine --shell=none --warmup 1 --runs "$runs" \
  -n zelk "$bench $url $dir/names" \
  -n curl "curl --silent --show-error --fail -H 'Accept: application/vnd.npm.install-v1+json' --config $dir/curl.cfg"
