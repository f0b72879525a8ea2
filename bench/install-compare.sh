#!/usr/bin/env bash
# Installs the registry fixture's webapp project (97 packages) and a large
# real tree (minimist 1.2.6's dev tree, 267 packages, bench/data/large-registry)
# with zelk, npm, pnpm, yarn (berry, node-modules linker) and bun, served on
# 127.0.0.1 by bench/fixture-registry, side by side in one hyperfine run per
# situation:
#   bench/install-compare.sh [build-dir] [runs]
#   cold 0         webapp: no lockfile, no node_modules, empty cache and
#                  home; no latency
#   cold 20        the same from a second server answering after 20 ms each
#   warm           lockfile and cache kept, node_modules removed
#   repeat         everything kept: the unchanged project installed again
#   tar            the floor, in the warm run: `tar -xzf` of the archives
#                  zelk installs, each into its package's directory
#   large install  the large tree, cold at latency 0
#   large repeat   the large tree, everything kept
# Every tool ignores scripts and has its own project copy, cache and HOME
# under a temporary directory. Prints the medians as markdown tables with
# the median peak RSS (/usr/bin/time -f %M) of each situation, what the
# large tree's node_modules holds on disk, and every goal with its result.
#
# The peers are installed from their npm packages into the git-ignored
# bench/tools/install-peers/ at pinned versions (PNPM_VERSION, YARN_VERSION,
# BUN_VERSION override them); a peer that cannot be installed is skipped
# with a message. npm is the one on PATH. The build of zelk takes the lock
# file $ZELK_BUILD_LOCK when that is set; ZELK=path skips the build and
# measures that binary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
runs=${2:-5}
pnpm_version=${PNPM_VERSION:-12.29.0}
yarn_version=${YARN_VERSION:-4.18.1}
bun_version=${BUN_VERSION:-1.4.5}

for tool in hyperfine node npm python3 tar; do
  command -v "$tool" >/dev/null || { echo "install-compare: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  echo "install-compare: /usr/bin/time is missing; installing the Debian package time" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y time >/dev/null; else sudo apt-get install -y time >/dev/null; fi
fi

if [ -n "${ZELK:-}" ]; then
  zelk=$(realpath "$ZELK")
else
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    echo "install-compare: $build is not configured; run: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" >&2
    exit 1
  fi
  . bench/lib.sh
  locked cmake --build "$build" --target zelk >/dev/null
  zelk=$(realpath "$build/zelk")
fi

# peer <dir> <package@version>: installs a peer into its own directory
# unless that version is there already; fails quietly.
peers=$root/bench/tools/install-peers
peer() {
  local dir=$peers/$1 pinned=$2
  local name=${pinned%@*} version=${pinned##*@}
  if [ "$(node -p "try { require('$dir/node_modules/$name/package.json').version } catch { '' }")" = "$version" ]; then
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --no-update-notifier --loglevel=error "$pinned" >"$dir/install.log" 2>&1
}

tools=(zelk npm)
if peer pnpm "pnpm@$pnpm_version" && "$peers/pnpm/node_modules/.bin/pnpm" --version >/dev/null 2>&1; then
  tools+=(pnpm)
else
  echo "install-compare: skipping pnpm: pnpm@$pnpm_version could not be installed or run (see $peers/pnpm/install.log)" >&2
fi
if peer yarn "@yarnpkg/cli-dist@$yarn_version" && [ -f "$peers/yarn/node_modules/@yarnpkg/cli-dist/bin/yarn.js" ]; then
  tools+=(yarn)
else
  echo "install-compare: skipping yarn: @yarnpkg/cli-dist@$yarn_version could not be installed (see $peers/yarn/install.log)" >&2
fi
if peer bun "bun@$bun_version" && "$peers/bun/node_modules/.bin/bun" --version >/dev/null 2>&1; then
  tools+=(bun)
else
  echo "install-compare: skipping bun: bun@$bun_version could not be installed or run (see $peers/bun/install.log)" >&2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# serve <latency-ms> <root> <variable>: starts a fixture registry over the
# fixture directory root and sets the variable to its base URL. Not in a
# subshell, so that the cleanup knows every server (a server left running
# would also keep holding any lock this script was started under).
serve() {
  local file=$work/url-$1-${2//\//_}
  bench/fixture-registry --port 0 --latency-ms "$1" --root "$2" >"$file" 2>/dev/null &
  pids+=($!)
  until [ -s "$file" ]; do sleep 0.05; done
  printf -v "$3" '%s' "$(head -n1 "$file")"
}
serve 0 tests/fixtures/registry url0
serve 20 tests/fixtures/registry url20
serve 0 bench/data/large-registry url_large

# One wrapper per project set and tool, $work/bin/<set>/<tool> <registry-url>:
# runs the install in the tool's project copy $work/<set>/<tool>/p with its
# cache $work/<set>/<tool>/cache and home $work/<set>/<tool>/home.
mkdir -p "$work/rss"
lockfile_zelk=zelk.lock lockfile_npm=package-lock.json lockfile_pnpm=pnpm-lock.yaml lockfile_yarn=yarn.lock
lockfile_bun=bun.lock
# wrappers <set> <project directory>
wrappers() {
  local set=$1 project=$2 tool dir
  mkdir -p "$work/bin/$set"
  for tool in "${tools[@]}"; do
    dir=$work/$set/$tool
    mkdir -p "$dir/p" "$dir/home" "$dir/cache"
    cp "$project/package.json" "$dir/p/"
    {
      echo '#!/bin/sh'
      echo "url=\$1"
      echo "cd '$dir/p' || exit 1"
      echo "export HOME='$dir/home' XDG_CACHE_HOME='$dir/home/.cache' XDG_CONFIG_HOME='$dir/home/.config'"
      echo "export XDG_DATA_HOME='$dir/home/.local/share' XDG_STATE_HOME='$dir/home/.local/state' CI=1"
      case $tool in
        zelk) echo "NPM_CONFIG_REGISTRY=\$url exec '$zelk' install --ignore-scripts --cache '$dir/cache' >/dev/null" ;;
        npm)
          echo "exec npm install --ignore-scripts --no-audit --no-fund --no-update-notifier --prefer-offline \\"
          echo "  --loglevel=error --cache '$dir/cache' --registry \"\$url\""
          ;;
        pnpm)
          echo "exec '$peers/pnpm/node_modules/.bin/pnpm' install --ignore-scripts --registry \"\$url\" \\"
          echo "  --store-dir '$dir/cache/store' --cache-dir '$dir/cache/meta' --config.confirmModulesPurge=false \\"
          echo "  --reporter=silent"
          ;;
        yarn)
          # The fixture's metadata has no publication times: without them
          # yarn's age gate holds every version back.
          echo "cat >.yarnrc.yml <<EOF"
          echo "nodeLinker: node-modules"
          echo "npmRegistryServer: \"\$url\""
          echo "unsafeHttpWhitelist: [\"127.0.0.1\"]"
          echo "enableGlobalCache: false"
          echo "cacheFolder: \"$dir/cache/yarn\""
          echo "globalFolder: \"$dir/home/.yarn/berry\""
          echo "enableScripts: false"
          echo "enableTelemetry: false"
          echo "enableImmutableInstalls: false"
          echo "npmMinimalAgeGate: 0"
          echo "EOF"
          echo "exec node '$peers/yarn/node_modules/@yarnpkg/cli-dist/bin/yarn.js' install --mode=skip-build >/dev/null"
          ;;
        bun)
          echo "exec '$peers/bun/node_modules/.bin/bun' install --ignore-scripts --no-progress --silent \\"
          echo "  --registry \"\$url\" --cache-dir '$dir/cache'"
          ;;
      esac
    } >"$work/bin/$set/$tool"
    chmod +x "$work/bin/$set/$tool"
  done
}
wrappers webapp tests/fixtures/registry/projects/webapp
wrappers large bench/data/large-registry/projects/minimist-dev

lockfile_of() { local v=lockfile_$1; echo "${!v}"; }
# cold_prepare <set> <tool>
cold_prepare() {
  local dir=$work/$1/$2
  echo "rm -rf '$dir/p/node_modules' '$dir/p/$(lockfile_of "$2")' '$dir/p/.yarn' '$dir/p/.yarnrc.yml' '$dir/cache' '$dir/home' && mkdir -p '$dir/cache' '$dir/home'"
}

# bench <situation> <set> <url> <prepare-kind> [extra hyperfine arguments]
bench() {
  local situation=$1 set=$2 url=$3 kind=$4
  shift 4
  local args=()
  for tool in "${tools[@]}"; do
    case $kind in
      cold) args+=(--prepare "$(cold_prepare "$set" "$tool")") ;;
      warm) args+=(--prepare "rm -rf '$work/$set/$tool/p/node_modules'") ;;
      repeat) args+=(--prepare "true") ;;
    esac
    args+=(-n "$tool" "/usr/bin/time -a -o '$work/rss/$tool.$situation' -f %M '$work/bin/$set/$tool' '$url'")
  done
  echo "== $situation" >&2
  hyperfine --runs "$runs" --style basic --export-json "$work/$situation.json" "${args[@]}" "$@" >&2
}

echo "webapp fixture and large tree, $runs runs per case; zelk $(git -C "$root" rev-parse --short HEAD), npm $(npm --version)," \
  "pnpm $pnpm_version, yarn $yarn_version, bun $bun_version, $(tar --version | head -n1), node $(node --version)" >&2
bench cold0 webapp "$url0" cold
bench cold20 webapp "$url20" cold

# Warm and repeat start from one cold install at latency 0 per tool.
for tool in "${tools[@]}"; do
  sh -c "$(cold_prepare webapp "$tool")"
  "$work/bin/webapp/$tool" "$url0" >/dev/null 2>"$work/$tool.err" || { echo "$tool failed:" >&2; cat "$work/$tool.err" >&2; exit 1; }
done

# The floor: every package directory of zelk's tree, extracted from its
# archive in the fixture with tar, in the same layout. One mkdir makes
# every directory; then one tar (and the gzip it runs) per archive.
python3 - "$work/webapp/zelk/p/node_modules" "$root/tests/fixtures/registry/tarballs" "$work/tar/node_modules" \
  >"$work/bin/tar" <<'EOF'
import json, os, shlex, sys
tree, tarballs, dest = sys.argv[1:4]
print("#!/bin/sh\nset -e")
places = []
for top, _, _ in os.walk(tree):
    parent = os.path.dirname(top)
    in_modules = os.path.basename(parent) == "node_modules" or (
        os.path.basename(parent).startswith("@") and os.path.basename(os.path.dirname(parent)) == "node_modules")
    if not in_modules or os.path.basename(top).startswith((".", "@")) or os.path.islink(top):
        continue
    meta = os.path.join(top, "package.json")
    if not os.path.isfile(meta):
        continue
    with open(meta) as f:
        pkg = json.load(f)
    name, version = pkg["name"], pkg["version"]
    archive = os.path.join(tarballs, name, "-", name.split("/")[-1] + "-" + version + ".tgz")
    places.append((os.path.join(dest, os.path.relpath(top, tree)), archive))
print("mkdir -p " + " ".join(shlex.quote(place) for place, _ in places))
for place, archive in places:
    print("tar -xzf %s -C %s --strip-components=1" % (shlex.quote(archive), shlex.quote(place)))
EOF
chmod +x "$work/bin/tar"
mkdir -p "$work/tar"
bench warm webapp "$url0" warm --prepare "rm -rf '$work/tar/node_modules'" -n tar \
  "/usr/bin/time -a -o '$work/rss/tar.warm' -f %M '$work/bin/tar'"
bench repeat webapp "$url0" repeat

echo "$(grep -c '^tar ' "$work/bin/tar") archives extracted by the floor; zelk's tree: $(find "$work/webapp/zelk/p/node_modules" | wc -l) entries," \
  "tar's: $(find "$work/tar/node_modules" | wc -l)" >&2

# The large tree: each cold run ends with a full tree, from which the
# repeat runs start.
bench large-install large "$url_large" cold
bench large-repeat large "$url_large" repeat

# What the large tree's node_modules holds on disk, in KiB: links as links
# (a file with several names counted once, and a hard link into a store as
# the file it is), then following links; its entries; the tool's cache.
for tool in "${tools[@]}"; do
  dir=$work/large/$tool
  echo "$tool $(du -sk "$dir/p/node_modules" | cut -f1) $(du -skL "$dir/p/node_modules" | cut -f1)" \
    "$(find "$dir/p/node_modules" | wc -l) $(du -sk "$dir/cache" "$dir/home" | awk '{n += $1} END {print n}')"
done >"$work/large-disk"

python3 - "$work" "${tools[@]}" <<'EOF'
import json, os, statistics, sys
work, tools = sys.argv[1], sys.argv[2:]
situations = ("cold0", "cold20", "warm", "repeat", "large-install", "large-repeat")
medians = {}
for situation in situations:
    with open(os.path.join(work, situation + ".json")) as f:
        for r in json.load(f)["results"]:
            medians[(r["command"], situation)] = r["median"]
def rss(tool, situation):
    try:
        with open(os.path.join(work, "rss", tool + "." + situation)) as f:
            values = [int(line) for line in f if line.strip().isdigit()]
        return statistics.median(values) / 1024 if values else None
    except FileNotFoundError:
        return None
def peak(tool, names):
    values = [v for v in (rss(tool, s) for s in names) if v is not None]
    return max(values) if values else None
disk = {}
with open(os.path.join(work, "large-disk")) as f:
    for line in f:
        tool, *numbers = line.split()
        disk[tool] = [int(n) for n in numbers]
def sec(tool, situation):
    v = medians.get((tool, situation))
    return "–" if v is None else "%.2f s" % v
def mib(v):
    return "–" if v is None else "%.0f MiB" % v
def kib(v):
    return "%d KiB" % v
webapp = ("cold0", "cold20", "warm", "repeat")
large = ("large-install", "large-repeat")
print("Webapp fixture (97 packages):")
print()
print("| tool | cold, latency 0 | cold, latency 20 ms | warm | repeat | peak RSS cold | peak RSS warm | peak RSS repeat |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for tool in tools + ["tar"]:
    name = "`tar -xzf` (floor)" if tool == "tar" else tool
    print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (name, sec(tool, "cold0"), sec(tool, "cold20"), sec(tool, "warm"),
          sec(tool, "repeat"), mib(rss(tool, "cold0")), mib(rss(tool, "warm")), mib(rss(tool, "repeat"))))
print()
print("Large tree (minimist 1.2.6's dev tree, 267 packages):")
print()
print("| tool | install (cold, latency 0) | repeat | `du -sk node_modules` | `du -skL node_modules` | entries | cache and home "
      "| peak RSS install | peak RSS repeat |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for tool in tools:
    d = disk.get(tool)
    cells = [kib(d[0]), kib(d[1]), "%d" % d[2], kib(d[3])] if d else ["–"] * 4
    print("| %s | %s | %s | %s | %s | %s |" % (tool, sec(tool, "large-install"), sec(tool, "large-repeat"),
          " | ".join(cells), mib(rss(tool, "large-install")), mib(rss(tool, "large-repeat"))))
print()
print("| goal | zelk | against | result |")
print("|---|---:|---:|---|")
def goal(label, a, b, holds, show=lambda v: "%.2f s" % v):
    if a is None or b is None:
        print("| %s | %s | – | – (peer missing) |" % (label, "–" if a is None else show(a)))
    else:
        print("| %s | %s | %s | %s |" % (label, show(a), show(b), "met" if holds(a, b) else "missed"))
at_most = lambda a, b: a <= b
m = lambda tool, s: medians.get((tool, s))
z = lambda s: m("zelk", s)
scaled = lambda factor, v: None if v is None else factor * v
du = lambda tool: disk[tool][0] if tool in disk else None
goal("repeat, webapp ≤ pnpm", z("repeat"), m("pnpm", "repeat"), at_most)
goal("warm, webapp ≤ pnpm", z("warm"), m("pnpm", "warm"), at_most)
goal("cold at latency 0 ≤ pnpm", z("cold0"), m("pnpm", "cold0"), at_most)
goal("cold at latency 20 ms < pnpm", z("cold20"), m("pnpm", "cold20"), lambda a, b: a < b)
goal("large tree: `du -sk node_modules` ≤ 2× npm's", du("zelk"), scaled(2, du("npm")), at_most, kib)
goal("large tree: repeat ≤ npm", z("large-repeat"), m("npm", "large-repeat"), at_most)
goal("large tree: install ≤ npm", z("large-install"), m("npm", "large-install"), at_most)
goal("peak RSS, webapp ≤ 64 MiB", peak("zelk", webapp), 64, at_most, mib)
goal("peak RSS, large tree ≤ 128 MiB", peak("zelk", large), 128, at_most, mib)
goal("warm, webapp ≤ 0.2× npm", z("warm"), scaled(0.2, m("npm", "warm")), at_most)
goal("warm, webapp ≤ 2× the `tar` floor", z("warm"), scaled(2, m("tar", "warm")), at_most)
print()
print("bun, the next mark: webapp cold 0 %s, cold 20 ms %s, warm %s, repeat %s; large tree install %s, repeat %s"
      % (sec("bun", "cold0"), sec("bun", "cold20"), sec("bun", "warm"), sec("bun", "repeat"),
         sec("bun", "large-install"), sec("bun", "large-repeat")))
EOF
