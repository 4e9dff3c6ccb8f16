#!/usr/bin/env bash
# Packaging check: installs libhalvix (with the stand-in host) into a
# temporary prefix, then builds a C99 and a C++17 program against the
# installed files through pkg-config only, and runs them. Also checks that
# a default install leaves the stand-in out, runs the guide page's plugin
# under the installed halvix-run, and builds and runs a plugin's
# test against the installed test kit (build/consumer-kit).
#
#   tests/consumer/check.sh
#
# Builds in build/consumer. Prints one line, "consumer: PASS ..." or
# "consumer: FAIL ...", and exits 0 on success, 1 on failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/consumer"
work=$(mktemp -d "${TMPDIR:-/tmp}/halvix-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/log"

fail() {
  cat "$log" >&2
  echo "consumer: FAIL: $*"
  exit 1
}

# configure_build DIR OPTION...: sets DIR up as a build of this tree once, then
# reconfigures it; meson's output goes where the caller sends it.
configure_build() {
  local dir=$1; shift
  if [ -f "$dir/build.ninja" ]; then
    meson configure "$dir" "$@"
  else
    meson setup "$dir" "$root" "$@"
  fi
}

for tool in meson ninja cc c++ pkg-config objdump; do
  command -v "$tool" >/dev/null || { echo "consumer: FAIL: $tool is not installed"; exit 1; }
done

# With CI=true, warnings are errors, as in scripts/test.sh.
werror=false
[ "${CI:-}" = true ] && werror=true

prefix="$work/prefix"
options=(--prefix="$prefix" -Dinstall_standin=true -Dtests=false -Ddocs=disabled
         -Dbench=disabled -Dwerror="$werror")
configure_build "$build" "${options[@]}" >"$log" 2>&1 </dev/null ||
  fail "meson could not configure build/consumer"
meson compile -C "$build" >"$log" 2>&1 </dev/null || fail "the build failed"
meson install -C "$build" >"$log" 2>&1 </dev/null || fail "meson install failed"

pc=$(find "$prefix" -name halvix.pc -print -quit)
[ -n "$pc" ] || fail "meson install put no halvix.pc in the prefix"
PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir halvix)
soname=$(objdump -p "$libdir/libhalvix.so" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libhalvix.so.$(pkg-config --modversion halvix | cut -d. -f1)" ] ||
  fail "the installed library's SONAME is '$soname'"

version=$(pkg-config --modversion halvix)
flags=$(pkg-config --cflags --libs halvix evhost)
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Further consumers are sections of their own, tests/consumer/check-*.sh,
# sourced in name order: a CMake project through pkg-config, a Meson
# project with this tree as a subproject, ... A section may use $root, $here,
# $work, $log, $prefix, $version and $werror (the install above is on
# PKG_CONFIG_PATH and LD_LIBRARY_PATH), and calls fail() when it fails.
for section in "$here"/check-*.sh; do
  [ -e "$section" ] || continue
  : >"$log"
  # shellcheck source=/dev/null
  source "$section"
done

# $flags holds several words on purpose.
# shellcheck disable=SC2086
{
  : >"$log"
  cc -std=c99 -Wall -Wextra -pedantic -Werror -DHALVIX_PC_VERSION="\"$version\"" \
    -I"$here" "$here/consumer.c" -o "$work/consumer-c" $flags >>"$log" 2>&1 ||
    fail "the C99 consumer did not build against the installed header"
  c++ -std=c++17 -Wall -Wextra -pedantic -Werror -DHALVIX_PC_VERSION="\"$version\"" \
    -I"$here" "$here/consumer.cpp" -o "$work/consumer-cpp" $flags >>"$log" 2>&1 ||
    fail "the C++17 consumer did not build against the installed header"
}
"$work/consumer-c" >>"$log" 2>&1 || fail "the C99 consumer failed"
"$work/consumer-cpp" >>"$log" 2>&1 || fail "the C++17 consumer failed"

# ---- C++17 consumer of the C++ layer (halvix.hpp) ---------------------------
# The layer is header-only: installed beside halvix.h, found through the same
# halvix.pc, and usable with and without exceptions and RTTI.
[ -f "$(pkg-config --variable=includedir halvix)/halvix.hpp" ] ||
  fail "halvix.hpp is not installed beside halvix.h"
# shellcheck disable=SC2086
for variant in default no-exceptions; do
  extra=()
  [ "$variant" = no-exceptions ] && extra=(-fno-exceptions -fno-rtti)
  c++ -std=c++17 -Wall -Wextra -pedantic -Werror "${extra[@]}" "$here/consumer-hpp.cpp" \
    -o "$work/consumer-hpp-$variant" $flags >>"$log" 2>&1 ||
    fail "the C++17 consumer of halvix.hpp did not build ($variant)"
  "$work/consumer-hpp-$variant" >>"$log" 2>&1 ||
    fail "the C++17 consumer of halvix.hpp failed ($variant)"
done

# Without the option, the stand-in stays out of the prefix.
bare="$work/bare"
{
  meson configure "$build" --prefix="$bare" -Dinstall_standin=false &&
    meson install -C "$build"
} >"$log" 2>&1 </dev/null || fail "meson install without the stand-in failed"
[ -n "$(find "$bare" -name halvix.pc)" ] || fail "a default install put no halvix.pc in the prefix"
[ -z "$(find "$bare" -name '*evhost*')" ] || fail "a default install also installed the stand-in host"

# The test kit, installed on request, with the stand-in host it needs: a
# plugin (the power-devices example) and its test build against it with
# pkg-config only, and the test runs on a private bus with a mock service.
kit_build="$root/build/consumer-kit"
kit="$work/kit"
kit_options=(--prefix="$kit" -Dinstall_testkit=true -Dtests=false -Ddocs=disabled
             -Dbench=disabled -Dwerror="$werror")
{
  configure_build "$kit_build" "${kit_options[@]}" && meson install -C "$kit_build"
} >"$log" 2>&1 </dev/null || fail "meson install with the test kit failed"
kit_pc=$(find "$kit" -name halvix-testkit.pc -print -quit)
[ -n "$kit_pc" ] || fail "-Dinstall_testkit=true put no halvix-testkit.pc in the prefix"
[ -n "$(find "$kit" -name evhost.pc)" ] || fail "the test kit was installed without the stand-in host"
(
  PKG_CONFIG_PATH="$(dirname "$kit_pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  export PKG_CONFIG_PATH
  LD_LIBRARY_PATH="$(pkg-config --variable=libdir halvix-testkit)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH
  : >"$log"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -c "$root/examples/power-devices.c" -o "$work/power-devices.o" \
    $(pkg-config --cflags halvix) >>"$log" 2>&1 || exit 2
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -Wextra -Werror -I"$root/examples" "$here/testkit-consumer.cpp" \
    "$work/power-devices.o" -o "$work/kit-test" \
    $(pkg-config --cflags --libs halvix-testkit halvix gtest_main) >>"$log" 2>&1 || exit 2
  "$work/kit-test" >>"$log" 2>&1 || exit 3
) || case $? in
  2) fail "a plugin's test did not build against the installed test kit" ;;
  *) fail "the plugin's test on the installed test kit failed" ;;
esac

echo "consumer: PASS: halvix $version installed; C99 and C++17 consumers built with pkg-config and ran; the stand-in installs only on request; the guide's plugin ran under the installed halvix-run; a plugin test ran on the installed test kit"
