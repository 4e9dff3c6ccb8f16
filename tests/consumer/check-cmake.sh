# Section of check.sh (sourced): a CMake project finds the installed
# libhalvix with pkg_check_modules (... IMPORTED_TARGET halvix), builds the
# C99 consumer and runs it.
# shellcheck shell=bash

command -v cmake >/dev/null || fail "cmake is not installed"
{
  cmake -S "$here/cmake" -B "$work/cmake" -G Ninja && cmake --build "$work/cmake"
} >"$log" 2>&1 </dev/null || fail "the CMake project did not find or build against the installed libhalvix"
"$work/cmake/consumer" >"$log" 2>&1 || fail "the consumer built with CMake failed"
