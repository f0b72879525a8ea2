# Shared by scripts/zelk and scripts/test: installs the Debian packages the
# build needs when any is missing. Quiet when everything is there.

ZELK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Packages for building and running zelk.
ZELK_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
  libarchive-dev libutf8proc-dev libseccomp-dev libyaml-cpp-dev)
# Further packages for the tests, fuzzers and benchmarks.
ZELK_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libsimdjson-dev
  clang libclang-rt-14-dev hyperfine git nodejs npm python3 openssl curl strace time)

zelk_missing_packages() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then printf '%s\n' "${missing[@]}"; fi
}

zelk_ensure_packages() {
  local missing
  missing=$(zelk_missing_packages "$@")
  # node and npm may come from outside Debian; their commands are enough.
  local p kept=""
  for p in $missing; do
    case $p in
      nodejs) command -v node >/dev/null || kept="$kept $p" ;;
      npm) command -v npm >/dev/null || kept="$kept $p" ;;
      *) kept="$kept $p" ;;
    esac
  done
  missing=$kept
  [ -z "$missing" ] && return 0
  echo "zelk setup: installing" $missing >&2
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
}
