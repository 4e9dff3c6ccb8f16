# Shared by the scripts in this folder: package checks and the build dir.
# shellcheck shell=bash

HALVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages that building and testing need.
HALVIX_PACKAGES=(meson ninja-build g++ pkg-config libglib2.0-dev libglib2.0-bin
                 dbus-daemon libgtest-dev libgmock-dev googletest
                 valgrind)
# The ABI check (abidw, abidiff), the release tarball's check (meson dist
# archives from git) and the CMake consumer.
HALVIX_PACKAGES+=(abigail-tools git cmake)
# The test kit's mock services (run with Debian's /usr/bin/python3).
HALVIX_PACKAGES+=(python3-dbusmock)
# The C++ layer's tests also compile it with clang++.
HALVIX_PACKAGES+=(clang)
# The real-service test of following an object tree: the network daemon,
# run in namespaces of its own with veth links made there.
HALVIX_PACKAGES+=(network-manager iproute2)

# What scripts/fuzz.sh needs on top: clang's libFuzzer and sanitizer runtimes.
HALVIX_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Introspection files nobody here wrote, for the real-XML test of
# halvix-codegen (tests/codegen/check-real-xml.py): the packages that put
# files of six services under /usr/share/dbus-1/interfaces.
HALVIX_CODEGEN_XML_PACKAGES=(network-manager-dev modemmanager-dev accountsservice upower bolt
                             packagekit)
# More of them, downloaded and unpacked with dpkg-deb, never installed
# (extract_debs): services that name members as the D-Bus naming rules do
# not (fprintd: "num-enroll-stages", "finger-present").
HALVIX_CODEGEN_XML_DEBS=(fprintd)

# What scripts/demo.sh needs: a build without the test suite, and a bus daemon.
HALVIX_DEMO_PACKAGES=(meson ninja-build gcc g++ pkg-config libglib2.0-dev dbus-daemon)
# scripts/demo.sh --tree on top: the test kit's python-dbusmock mock.
HALVIX_DEMO_TREE_PACKAGES=(python3-dbusmock)

# What scripts/bench.sh needs on top: Google Benchmark, and sdbus-c++ with
# its code generator for the compile-time yardsticks.
HALVIX_BENCH_PACKAGES=(libbenchmark-dev libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev python3)

# What the API reference (docs/, -Ddocs=enabled) needs on top.
HALVIX_DOCS_PACKAGES=(doxygen)

# ensure_packages PKG...: installs what is missing when root, in one line on
# standard error ("Installing: PKG... done in N s"); apt's own output goes to
# a log, printed only when the installation fails. Otherwise prints the exact
# command and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  local log start=$SECONDS
  log=$(mktemp "${TMPDIR:-/tmp}/halvix-apt.XXXXXX")
  printf 'Installing: %s ... ' "${missing[*]}" >&2
  if { apt-get update -q &&
       DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
     } </dev/null >"$log" 2>&1; then
    echo "done in $((SECONDS - start)) s" >&2
    rm -f "$log"
  else
    echo "failed; apt-get said:" >&2
    cat "$log" >&2
    echo "Installing: failed (the log above is kept in $log)" >&2
    return 1
  fi
}

# extract_debs DIR PKG...: downloads each package's .deb (apt-get download,
# which installs nothing) and unpacks it under DIR with dpkg-deb; a package
# unpacked there before is kept. Quiet; on failure prints apt's words.
extract_debs() {
  local dir=$1; shift
  local pkg debs log
  mkdir -p "$dir/debs"
  for pkg in "$@"; do
    [ -e "$dir/debs/$pkg.done" ] && continue
    log=$(cd "$dir/debs" && apt-get download -q "$pkg" 2>&1) || {
      # The package lists may be missing on a fresh machine.
      [ "$(id -u)" -eq 0 ] && apt-get update -q >/dev/null 2>&1 &&
        log=$(cd "$dir/debs" && apt-get download -q "$pkg" 2>&1)
    } || { echo "extract_debs: cannot download $pkg: $log" >&2; return 1; }
    debs=("$dir/debs/${pkg}_"*.deb)
    dpkg-deb -x "${debs[-1]}" "$dir/root" && touch "$dir/debs/$pkg.done" || return 1
  done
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
