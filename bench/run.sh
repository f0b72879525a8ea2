#!/bin/sh
# Wall time of running a script that does nothing: `zelk run noop` against
# `npm run noop` on the same package, measured by hyperfine.
#
# Usage: bench/run.sh [path/to/zelk] [runs]
#   path/to/zelk  the zelk executable (default: build/zelk)
#   runs          measured runs per command (default: 30)
#
# The package is created in a temporary directory and removed afterwards.
# Both commands run the script through /bin/sh with their output discarded;
# hyperfine prints both means and how many times faster the faster one is.
# Needs hyperfine and npm on PATH. The goal is for zelk to take at most a
# tenth of npm's wall time.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
zelk=${1:-$here/build/zelk}
runs=${2:-30}

case $zelk in /*) ;; *) zelk=$(pwd)/$zelk ;; esac
[ -x "$zelk" ] || { echo "bench/run.sh: no zelk executable at $zelk (build the zelk target first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/run.sh: hyperfine is not installed" >&2; exit 1; }
command -v npm >/dev/null || { echo "bench/run.sh: npm is not installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-run-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
cat > "$dir/package.json" <<'JSON'
{
  "name": "bench-noop",
  "version": "1.0.0",
  "scripts": {
    "noop": ":"
  }
}
JSON

cd "$dir"
# npm would otherwise sometimes ask the network whether it is out of date.
export npm_config_update_notifier=false
hyperfine --shell=none --warmup 3 --runs "$runs" \
  --command-name "zelk run noop" "$zelk run noop" \
  --command-name "npm run noop" "npm run noop" \
  --export-markdown "$dir/result.md"
cat "$dir/result.md"
