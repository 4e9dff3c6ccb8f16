# Section of check.sh (sourced): halvix-codegen as installed. A Meson
# project finds it with find_program (through halvix.pc's halvix_codegen
# variable) and a CMake project with find_package(HalvixCodegen); each
# generates a header at build time, builds a program on it and runs it.
# shellcheck shell=bash

codegen_pc=$(pkg-config --variable=halvix_codegen halvix)
[ -x "$codegen_pc" ] || fail "halvix.pc's halvix_codegen ('$codegen_pc') is not an installed program"
"$codegen_pc" --version >"$log" 2>&1 || fail "the installed halvix-codegen does not run"
grep -qF "halvix-codegen $version" "$log" || fail "the installed halvix-codegen is not version $version"
{
  meson setup "$work/codegen-meson" "$here/codegen" -Dwerror="$werror" &&
    meson compile -C "$work/codegen-meson"
} >"$log" 2>&1 </dev/null || fail "the Meson project did not generate and build with halvix-codegen"
"$work/codegen-meson/thermostat-consumer" >"$log" 2>&1 ||
  fail "the program on generated code, built with Meson, failed"
{
  cmake -S "$here/codegen" -B "$work/codegen-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/codegen-cmake"
} >"$log" 2>&1 </dev/null || fail "the CMake project did not generate and build with halvix_codegen()"
"$work/codegen-cmake/thermostat-consumer" >"$log" 2>&1 ||
  fail "the program on generated code, built with CMake, failed"
