# Shared by the scripts in this folder: package checks and the build dir.
# shellcheck shell=bash

HALVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages that building and testing need.
HALVIX_PACKAGES=(meson ninja-build g++ pkg-config libglib2.0-dev libglib2.0-bin
                 dbus-daemon libgtest-dev libgmock-dev googletest
                 valgrind)
# The C++ layer's tests also compile it with clang++.
HALVIX_PACKAGES+=(clang)

# What scripts/demo.sh needs: a build without the test suite, and a bus daemon.
HALVIX_DEMO_PACKAGES=(meson ninja-build gcc g++ pkg-config libglib2.0-dev dbus-daemon)

# What scripts/bench.sh needs on top: Google Benchmark, and sdbus-c++ for
# the compile-time yardstick.
HALVIX_BENCH_PACKAGES=(libbenchmark-dev libsdbus-c++-dev python3)

# What the API reference (docs/, -Ddocs=enabled) needs on top.
HALVIX_DOCS_PACKAGES=(doxygen)

# ensure_packages PKG...: installs what is missing when root; otherwise
# prints the exact command and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# setup_build DIR [MESON_OPTION...]: configures DIR once, reconfigures later.
setup_build() {
  local dir=$1; shift
  if [ -f "$dir/build.ninja" ]; then
    meson configure "$dir" "$@" >/dev/null
  else
    meson setup "$dir" "$HALVIX_ROOT" "$@" >/dev/null
  fi
}
