# Shared by the scripts: make sure Debian packages are installed.
# Usage: parley_need_packages pkg...
# As root, installs what is missing; otherwise prints the exact command and
# returns 1.

PARLEY_BUILD_PACKAGES="cmake ninja-build g++ python3 pkg-config libgtest-dev libgmock-dev libsqlite3-dev libcli11-dev libssl-dev libpq-dev man-db groff-base libpam0g-dev libpwquality-dev cracklib-runtime"
# What the tests run beside the build: the throw-away PostgreSQL servers of
# the tests and the benchmark; pamtester drives the PAM module; prometheus
# brings promtool, which checks the daemons' metrics files.
PARLEY_TEST_PACKAGES="postgresql pamtester prometheus"
PARLEY_BENCH_PACKAGES="libbenchmark-dev time"
PARLEY_FUZZ_PACKAGES="clang libclang-rt-14-dev"
# What scripts/package builds and checks the Debian packages with.
PARLEY_PACKAGE_PACKAGES="debhelper dpkg-dev fakeroot lintian"
# Everything scripts/test needs, checked once before it builds anything: a
# user without root gets one apt-get line for all of it (the README shows
# this list). The packages test, run only as root, gets its own through
# scripts/package.
PARLEY_ALL_PACKAGES="$PARLEY_BUILD_PACKAGES $PARLEY_TEST_PACKAGES $PARLEY_BENCH_PACKAGES $PARLEY_FUZZ_PACKAGES"

parley_need_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get install -y -qq "${missing[@]}" >/dev/null || return 1
    fi
    return 0
  fi
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  return 1
}
