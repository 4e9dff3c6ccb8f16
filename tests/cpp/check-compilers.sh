#!/usr/bin/env bash
# Compiles a TU that uses every feature of halvix.hpp with each compiler
# given, in C++17, C++20 and C++23, with and without exceptions and RTTI,
# warning-free under the project's warnings; then checks that every symbol
# the TU emits from the layer lies in the header's versioned namespace.
#
#   check-compilers.sh TU.cpp INCLUDE_DIR CXX... -- CFLAGS...
set -uo pipefail
tu=$1 include_dir=$2; shift 2
compilers=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do compilers+=("$1"); shift; done
[ $# -gt 0 ] && shift
cflags=("$@")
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
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "ok   ${names[$i]%%|*}"
  else
    echo "FAIL ${names[$i]%%|*}:"; cat "${names[$i]#*|}"; status=1
  fi
done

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
exit $status
