#!/usr/bin/env bash
# Compiles each part of the C++ layer (include/halvix/*.hpp) alone in a TU,
# with each compiler given, in C++17, with and without exceptions and RTTI,
# warning-free: every part includes what it needs.
#
#   check-parts.sh INCLUDE_DIR CXX... -- CFLAGS...
set -uo pipefail
source "$(dirname "$0")/compile-jobs.sh"
include_dir=$1; shift
read_compilers "$@"
work=$(mktemp -d "${TMPDIR:-/tmp}/halvix-parts.XXXXXX")
trap 'rm -rf "$work"' EXIT

parts=("$include_dir"/halvix/*.hpp)
[ -f "${parts[0]}" ] || { echo "FAIL: no part in $include_dir/halvix"; exit 1; }
warnings=(-Wall -Wextra -Wpedantic -Werror -Wshadow -Wundef)
pids=() names=()
for part in "${parts[@]}"; do
  name=$(basename "$part" .hpp)
  printf '#include <halvix/%s.hpp>\n' "$name" >"$work/$name.cpp"
  for cxx in "${compilers[@]}"; do
    for mode in exceptions no-exceptions; do
      extra=()
      [ $mode = no-exceptions ] && extra=(-fno-exceptions -fno-rtti)
      log="$work/$name-$(basename "$cxx")-$mode.log"
      "$cxx" -std=c++17 "${warnings[@]}" "${extra[@]}" -I"$include_dir" "${cflags[@]}" \
        -fsyntax-only "$work/$name.cpp" >"$log" 2>&1 &
      pids+=($!) names+=("halvix/$name.hpp $(basename "$cxx") $mode|$log")
    done
  done
done
wait_jobs
exit $status
