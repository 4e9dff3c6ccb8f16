# Section of check.sh (sourced): a Meson project that has this tree as a
# subproject, through libhalvix.wrap's [provide], builds the C99 consumer
# against dependency('halvix') and dependency('evhost'), and runs it.
# shellcheck shell=bash

sub="$work/subproject"
mkdir -p "$sub/subprojects/libhalvix"
cp "$here/subproject/meson.build" "$here/consumer.c" "$here/pinned-abi.h" "$sub/"
cp "$here/subproject/libhalvix.wrap" "$sub/subprojects/"
# The tree as a release would hold it: no build directories, no git.
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./_install \
  --exclude=./subprojects -cf - . | tar -C "$sub/subprojects/libhalvix" -xf -
{
  meson setup "$sub/build" "$sub" --wrap-mode=nodownload --force-fallback-for=halvix,evhost \
    -Dwerror="$werror" && meson compile -C "$sub/build"
} >"$log" 2>&1 </dev/null || fail "the Meson project with libhalvix as a subproject did not build"
grep -q "Subproject libhalvix finished" "$log" || fail "dependency('halvix') did not come from the subproject"
"$sub/build/consumer" >"$log" 2>&1 || fail "the consumer built with libhalvix as a subproject failed"
