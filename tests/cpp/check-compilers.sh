#!/usr/bin/env bash
# Compiles a TU that uses every feature of halvix.hpp with each compiler
# given, in C++17, C++20 and C++23, with and without exceptions and RTTI,
# warning-free under the project's warnings; then checks that every symbol
# the TU emits from the layer lies in the header's versioned namespace.
#
#   check-compilers.sh TU.cpp INCLUDE_DIR CXX... -- CFLAGS...
set -uo pipefail
source "$(dirname "$0")/compile-jobs.sh"
tu=$1 include_dir=$2; shift 2
read_compilers "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/halvix-compilers.XXXXXX")
trap 'rm -rf "$work"' EXIT

warnings=(-Wall -Wextra -Wpedantic -Werror -Wshadow -Wformat=2 -Wundef -Wcast-align
          -Wmissing-declarations -Wnull-dereference -Wimplicit-fallthrough -Wnon-virtual-dtor)
pids=() names=()
for cxx in "${compilers[@]}"; do
  for std in c++17 c++20 c++2b; do
    for mode in exceptions no-exceptions; do
      extra=()
      [ $mode = no-exceptions ] && extra=(-fno-exceptions -fno-rtti)
      name="$(basename "$cxx") -std=$std $mode"
      log="$work/$(basename "$cxx")-$std-$mode.log"
      "$cxx" -std=$std -O2 "${warnings[@]}" "${extra[@]}" -I"$include_dir" "${cflags[@]}" \
        -c "$tu" -o "${log%.log}.o" >"$log" 2>&1 &
      pids+=($!) names+=("$name|$log")
    done
  done
done
wait_jobs

# The namespace the header derives from halvix.h's version macros.
ns=$(printf '#include <halvix.hpp>\nHALVIX_HPP_NAMESPACE\n' |
     "${compilers[0]}" -std=c++17 -E -P -I"$include_dir" "${cflags[@]}" -x c++ - | tail -n 1)
if ! [[ $ns =~ ^v[0-9]+_[0-9]+$ ]]; then
  echo "FAIL: HALVIX_HPP_NAMESPACE expands to '$ns'"; exit 1
fi
"${compilers[0]}" -std=c++17 -O0 -I"$include_dir" "${cflags[@]}" -c "$tu" -o "$work/O0.o" || exit 1
stray=$(nm -C --defined-only "$work/O0.o" | grep 'halvix::' | grep -v "halvix::$ns::" || true)
count=$(nm -C --defined-only "$work/O0.o" | grep -c "halvix::$ns::" || true)
if [ -n "$stray" ]; then
  echo "FAIL: symbols of the layer outside halvix::$ns:"; echo "$stray"; status=1
elif [ "$count" -eq 0 ]; then
  echo "FAIL: no symbol of halvix::$ns emitted; the check saw nothing"; status=1
else
  echo "ok   $count symbols, all in halvix::$ns"
fi

# Two plugins built against headers of different minor versions share
# nothing: the same TU against a copy of halvix.h one minor version on
# defines the same layer in another namespace, so neither's inline
# definitions can take the place of the other's in one process.
mkdir -p "$work/next"
minor=$(sed -n 's/^#define HALVIX_MINOR_VERSION \([0-9]*\).*/\1/p' "$include_dir/halvix.h")
sed "s/^#define HALVIX_MINOR_VERSION .*/#define HALVIX_MINOR_VERSION $((minor + 1))/" \
  "$include_dir/halvix.h" >"$work/next/halvix.h"
cp -r "$include_dir/halvix.hpp" "$include_dir/halvix" "$work/next/"
"${compilers[0]}" -std=c++17 -O0 -I"$work/next" "${cflags[@]}" -Devery_feature=every_feature_next \
  -c "$tu" -o "$work/next.o" || exit 1
next_ns="${ns%_*}_$((minor + 1))"
layer_symbols() { nm --defined-only "$1" | awk '$2 ~ /^[TWVuv]$/ {print $3}' | grep 'halvix' | sort; }
shared=$(comm -12 <(layer_symbols "$work/O0.o") <(layer_symbols "$work/next.o"))
if [ -n "$shared" ]; then
  echo "FAIL: the two versions define the same symbols:"; echo "$shared" | c++filt | head; status=1
elif [ "$(nm -C --defined-only "$work/next.o" | grep -c "halvix::$next_ns::")" -eq 0 ]; then
  echo "FAIL: the next minor version's layer is not in halvix::$next_ns"; status=1
else
  echo "ok   halvix::$ns and halvix::$next_ns share no symbol"
fi
exit $status
