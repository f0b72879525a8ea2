#!/bin/sh
# Wall time of packing a package of 1,000 files: `zelk pack` against
# `npm pack` on the same generated package, side by side in one hyperfine
# run.
#
# Usage: bench/pack.sh [path/to/zelk] [runs]
#   path/to/zelk  the zelk executable (default: build/zelk)
#   runs          measured runs per command (default: 20)
#
# The package (1,000 JavaScript files of 0.5 to 8 KiB in 20 directories, a
# README, a LICENSE and an .npmignore) is generated in a temporary
# directory and removed afterwards. Both commands write their tarball into
# the same directory, replacing the previous one. npm runs offline with its
# own cache in the temporary directory. Needs hyperfine and npm on PATH.
# The goal is for zelk to take at most a fifth of npm's wall time.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
zelk=${1:-$here/build/zelk}
runs=${2:-20}

case $zelk in /*) ;; *) zelk=$(pwd)/$zelk ;; esac
[ -x "$zelk" ] || { echo "bench/pack.sh: no zelk executable at $zelk (build the zelk target first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/pack.sh: hyperfine is not installed" >&2; exit 1; }
command -v npm >/dev/null || { echo "bench/pack.sh: npm is not installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-pack-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
pkg=$dir/pkg
mkdir -p "$pkg" "$dir/out"
cat > "$pkg/package.json" <<'JSON'
{
  "name": "bench-pack",
  "version": "1.0.0",
  "main": "src/d0/f0.js"
}
JSON
printf '# bench-pack\n' > "$pkg/README.md"
printf 'MIT\n' > "$pkg/LICENSE"
printf '*.map\n' > "$pkg/.npmignore"
i=0
while [ $i -lt 1000 ]; do
  d=$pkg/src/d$((i % 20))
  [ -d "$d" ] || mkdir -p "$d"
  # 0.5 to 8 KiB of text that compresses like source code.
  n=$((1 + i % 16))
  {
    printf '// file %d\n' "$i"
    j=0
    while [ $j -lt $n ]; do
      printf 'export function f%d_%d(a, b) { return a * %d + b - %d; }\n' "$i" "$j" "$j" "$i"
      printf 'export const c%d_%d = "%d-%d";\n' "$i" "$j" "$j" "$i"
      printf '/* %s */\n' "padding line $j of file $i for a realistic size"
      j=$((j + 1))
    done
  } > "$d/f$i.js"
  i=$((i + 1))
done

export npm_config_cache="$dir/npm-cache" npm_config_userconfig="$dir/npmrc" npm_config_update_notifier=false
export npm_config_offline=true npm_config_audit=false npm_config_fund=false
cd "$pkg"
hyperfine --shell=none --warmup 3 --runs "$runs" \
  --command-name "zelk pack" "$zelk pack --destination $dir/out" \
  --command-name "npm pack" "npm pack --pack-destination $dir/out" \
  --export-markdown "$dir/result.md"
cat "$dir/result.md"
