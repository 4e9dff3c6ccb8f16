#!/usr/bin/env bash
# Builds libhalvix and runs its test suite, three ways by default.
#
#   scripts/test.sh                   all three passes: plain, asan, valgrind
#   scripts/test.sh plain|asan|valgrind ...   only the passes named
#
#   plain     build/plain: the default build (and the API reference, when
#             doxygen is installed and the tree has docs/)
#   asan      build/asan: AddressSanitizer + UBSan, halting on the first error
#   valgrind  build/valgrind: every test under valgrind memcheck; the heavier
#             tests scale their counts down by HALVIX_TEST_SCALE
#
# Environment: HALVIX_JOBS (parallel tests, default nproc), HALVIX_SEED (seed
# of the model-based test), HALVIX_TEST_SCALE (valgrind pass; default 10:
# load tests divide their counts by it). With CI=true, warnings are errors.
#
# Ends with the line "N passed, N failed" summed over meson's test log of
# every pass, plus two checks counted as one test each: tests/consumer/check.sh
# (when it exists) and the release tarball (meson dist builds it from git's
# HEAD, then builds and tests what it unpacks; in a git checkout only, and
# outside CI with uncommitted changes left out). Exits non-zero on any
# failure or when nothing ran. Reads no standard input.
set -euo pipefail
exec </dev/null
source "$(dirname "$0")/common.sh"

ensure_packages "${HALVIX_PACKAGES[@]}"
# CI also builds the API reference, so that it cannot rot.
[ "${CI:-}" = true ] && ensure_packages "${HALVIX_DOCS_PACKAGES[@]}"

werror=false
[ "${CI:-}" = true ] && werror=true
jobs=${HALVIX_JOBS:-$(nproc)}

passes=("$@")
[ ${#passes[@]} -eq 0 ] && passes=(plain asan valgrind)
for pass in "${passes[@]}"; do
  case $pass in
    plain|asan|valgrind) ;;
    *) echo "unknown pass '$pass' (plain, asan, valgrind)" >&2; exit 2 ;;
  esac
done

total_passed=0
total_failed=0
timings=()

# count_log LOG: prints "passed failed" from a meson testlog.json.
count_log() {
  python3 - "$1" <<'PY'
import json, sys
passed = failed = 0
for line in open(sys.argv[1]):
    result = json.loads(line)["result"]
    if result in ("OK", "EXPECTEDFAIL"):
        passed += 1
    elif result != "SKIP":
        failed += 1
print(passed, failed)
PY
}

# run_pass NAME [MESON_OPTION...] -- [MESON_TEST_ARG...]: builds build/NAME and
# runs its tests; adds to the totals. A pass that does not build counts as one
# failed test.
run_pass() {
  local name=$1; shift
  local setup_args=() test_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do setup_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  test_args=("$@")

  local dir="$HALVIX_ROOT/build/$name" start=$SECONDS p=0 f=0
  echo "== $name ==" >&2
  # meson names the log after the wrapper, if any: testlog[-valgrind].json
  rm -f "$dir"/meson-logs/testlog*.json
  if setup_build "$dir" -Dwerror=$werror "${setup_args[@]}" && meson compile -C "$dir" >&2; then
    meson test -C "$dir" --print-errorlogs --num-processes "$jobs" "${test_args[@]}" >&2 || true
    local log
    log=$(find "$dir/meson-logs" -maxdepth 1 -name 'testlog*.json' | head -n 1)
    if [ -n "$log" ]; then
      read -r p f < <(count_log "$log")
    else
      f=1
    fi
  else
    echo "$name: the build failed" >&2
    f=1
  fi
  echo "$name: $p passed, $f failed in $((SECONDS - start)) s" >&2
  timings+=("$name $((SECONDS - start))s")
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
}

valgrind_wrap="valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite"
valgrind_wrap+=" --suppressions=/usr/share/glib-2.0/valgrind/glib.supp"
valgrind_wrap+=" --suppressions=$HALVIX_ROOT/tests/valgrind.supp"
valgrind_wrap+=" --suppressions=$HALVIX_ROOT/tests/dbus/valgrind.supp"

for pass in "${passes[@]}"; do
  case $pass in
    plain)
      # The API reference is built with the rest when it can be.
      docs=(-Ddocs=auto)
      if command -v doxygen >/dev/null && [ -f "$HALVIX_ROOT/docs/meson.build" ]; then
        docs=(-Ddocs=enabled)
      fi
      # The ABI check passes on added functions; show what was added.
      abi_report="$HALVIX_ROOT/build/plain/tests/abi/abi-report.txt"
      rm -f "$abi_report"
      # The real-XML test of the code generator needs their files; without
      # them (not root) it skips, and CI fails it.
      ensure_packages "${HALVIX_CODEGEN_XML_PACKAGES[@]}" || true
      run_pass plain "${docs[@]}"
      if [ -s "$abi_report" ]; then
        echo "abi: changes since the baselines in abi/:" >&2
        cat "$abi_report" >&2
      fi ;;
    asan)
      # Stop at the first error, with a stack, and fail the test. The
      # variables only matter to instrumented programs. G_SLICE as below.
      export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
      export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
      export G_SLICE=always-malloc
      run_pass asan -Db_sanitize=address,undefined -Db_lundef=false \
        -Dc_args=-fno-sanitize-recover=all -Dcpp_args=-fno-sanitize-recover=all \
        -Ddocs=disabled -- --timeout-multiplier 3 --no-suite codegen-matrix
      unset ASAN_OPTIONS UBSAN_OPTIONS G_SLICE ;;
    valgrind)
      # G_SLICE is ignored by GLib 2.74 (GSlice is plain malloc); kept for an
      # older GLib on a developer's machine, whose slices the checkers would
      # not see. The ABI check compares types, which valgrind cannot improve
      # on, so it runs in the plain pass only.
      export G_SLICE=always-malloc HALVIX_TEST_SCALE=${HALVIX_TEST_SCALE:-10}
      run_pass valgrind -Ddocs=disabled -- --wrap="$valgrind_wrap" --timeout-multiplier 20 \
        --no-suite abi-baseline --no-suite codegen-matrix
      unset G_SLICE HALVIX_TEST_SCALE ;;
  esac
done

if [ -f "$HALVIX_ROOT/tests/consumer/check.sh" ]; then
  echo "== consumer ==" >&2
  start=$SECONDS
  if bash "$HALVIX_ROOT/tests/consumer/check.sh" >&2; then
    total_passed=$((total_passed + 1))
  else
    echo "consumer: tests/consumer/check.sh failed" >&2
    total_failed=$((total_failed + 1))
  fi
  timings+=("consumer $((SECONDS - start))s")
fi

# The release tarball: meson dist archives git's HEAD, unpacks it, builds it
# with the plain pass's options and runs its tests. Its log is shown only on
# failure. A tree with uncommitted changes is refused in CI; elsewhere they
# are left out of the tarball, with a note.
if git -C "$HALVIX_ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  echo "== dist ==" >&2
  start=$SECONDS
  dist_build="$HALVIX_ROOT/build/dist"
  dist_log="$dist_build-log.txt"
  dist_args=(--formats xztar)
  if [ "${CI:-}" != true ] && ! git -C "$HALVIX_ROOT" diff-index --quiet HEAD --; then
    echo "dist: uncommitted changes are not in the tarball (it is made from HEAD)" >&2
    dist_args+=(--allow-dirty)
  fi
  if { setup_build "$dist_build" -Dwerror=$werror &&
       meson dist -C "$dist_build" "${dist_args[@]}"; } >"$dist_log" 2>&1; then
    tarball=$(ls -t "$dist_build"/meson-dist/*.tar.xz | head -n 1)
    echo "dist: PASS: $(basename "$tarball") ($(du -k "$tarball" | cut -f1) KiB) built and its tests passed" >&2
    total_passed=$((total_passed + 1))
  else
    cat "$dist_log" >&2
    echo "dist: FAIL: meson dist did not make a tarball that builds and passes its tests (log above)" >&2
    total_failed=$((total_failed + 1))
  fi
  timings+=("dist $((SECONDS - start))s")
fi

echo "timings: ${timings[*]}" >&2
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$total_passed" -gt 0 ]
