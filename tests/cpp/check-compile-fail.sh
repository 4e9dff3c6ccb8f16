#!/usr/bin/env bash
# Compiles one misuse of halvix.hpp and checks that it fails with exactly
# one error, whose diagnostic carries the layer's message (the file's
# "// expect:" line), with each compiler given, in C++17 or in the standard
# of the file's "// std:" line.
#
#   check-compile-fail.sh CASE.cpp INCLUDE_DIR CXX... -- CFLAGS...
set -uo pipefail
case_file=$1 include_dir=$2; shift 2
compilers=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do compilers+=("$1"); shift; done
[ $# -gt 0 ] && shift
expected=$(sed -n 's|^// expect: ||p' "$case_file" | head -n 1)
[ -n "$expected" ] || { echo "$case_file: no '// expect:' line"; exit 1; }
std=$(sed -n 's|^// std: ||p' "$case_file" | head -n 1)

status=0
for cxx in "${compilers[@]}"; do
  out=$("$cxx" -std="${std:-c++17}" -fsyntax-only -Wall -Wextra -Wpedantic -I"$include_dir" "$@" \
        "$case_file" 2>&1)
  rc=$?
  errors=$(grep -c 'error:' <<<"$out")
  if [ $rc -eq 0 ]; then
    echo "FAIL $cxx: $case_file compiled"; status=1
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL $cxx: no \"$expected\" in the diagnostics:"; echo "$out"; status=1
  elif [ "$errors" -ne 1 ]; then
    echo "FAIL $cxx: $errors errors, not one:"; echo "$out"; status=1
  else
    echo "ok   $cxx: $(basename "$case_file")"
  fi
done
exit $status
