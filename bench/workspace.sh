#!/bin/sh
# Workspace discovery against find(1) on the same tree: a generated
# workspace of 2,000 packages, each holding a deep node_modules tree
# (22 installed packages in 55 directories). zelk's Discover reads and
# checks every selected manifest; find only lists the package.json files
# outside node_modules. Prints both times and their ratio.
#
# Usage: bench/workspace.sh [build-dir] [runs]
#   build-dir  a configured build directory (default: build)
#   runs       measured runs per command (default: 20)
#
# Builds the workspace_bench target (under the lock file $ZELK_BUILD_LOCK
# when that is set), generates the tree in a temporary directory and removes
# it afterwards. Needs hyperfine.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-20}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
command -v hyperfine >/dev/null || { echo "bench/workspace.sh: hyperfine is not installed" >&2; exit 1; }

. "$here/bench/lib.sh"
locked cmake --build "$build" --target workspace_bench >/dev/null
bench=$build/src/workspace/workspace_bench

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-workspace-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
root=$dir/root
"$bench" generate "$root" 2000
echo "discover: $("$bench" discover "$root")"
echo "find: $(find "$root" -name node_modules -prune -o -name package.json -print | wc -l) package.json files"

hyperfine --shell=none --warmup 3 --runs "$runs" --export-csv "$dir/result.csv" \
  --command-name "zelk Discover" "$bench discover $root" \
  --command-name "find" "find $root -name node_modules -prune -o -name package.json -print"

# CSV columns: command,mean,stddev,median,user,system,min,max, in seconds.
# The CPU times (user + system) are steadier than wall time on a busy machine.
awk -F, '
  $1 == "zelk Discover" { zelk = $2; zsd = $3; zcpu = $5 + $6 }
  $1 == "find" { find = $2; fsd = $3; fcpu = $5 + $6 }
  END {
    printf "zelk Discover: %.2f ms (+- %.2f), cpu %.2f ms\n", zelk * 1000, zsd * 1000, zcpu * 1000
    printf "find:          %.2f ms (+- %.2f), cpu %.2f ms\n", find * 1000, fsd * 1000, fcpu * 1000
    printf "ratio Discover/find: %.2f wall, %.2f cpu (goal: at most 2)\n", zelk / find, zcpu / fcpu
  }' "$dir/result.csv"
