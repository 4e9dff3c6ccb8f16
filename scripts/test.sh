#!/usr/bin/env bash
# Builds libhalvix and runs its test suite, four ways by default.
#
#   scripts/test.sh                   all passes: plain, asan, valgrind, fuzz
#   scripts/test.sh plain|asan|valgrind|fuzz ...   only the passes named
#
#   plain     build/plain: the default build (and the API reference, when
#             doxygen is installed and the tree has docs/)
#   asan      build/asan: AddressSanitizer + UBSan, halting on the first error
#   valgrind  build/valgrind: every test under valgrind memcheck; the heavier
#             tests scale their counts down by HALVIX_TEST_SCALE
#   fuzz      build/fuzz: the fuzz targets under libFuzzer for a short fixed
#             time each, side by side, then their corpora (scripts/fuzz.sh;
#             HALVIX_FUZZ_SECONDS, default 20); one test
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
#
# Prints one line per pass and check, one per failed test, and the final
# line; everything else (builds, meson's test output, the checks' own
# output) goes to one log per step in build/test-logs/, and the log of each
# step that failed is printed before the final line.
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
[ ${#passes[@]} -eq 0 ] && passes=(plain asan valgrind fuzz)
for pass in "${passes[@]}"; do
  case $pass in
    plain|asan|valgrind|fuzz) ;;
    *) echo "unknown pass '$pass' (plain, asan, valgrind, fuzz)" >&2; exit 2 ;;
  esac
done

total_passed=0
total_failed=0
timings=()
logs="$HALVIX_ROOT/build/test-logs"
mkdir -p "$logs"
failed_logs=()

# count_log LOG PASS: prints "passed failed" from a meson testlog.json on its
# first line, then "PASS: FAIL NAME (RESULT)" for each test that failed.
count_log() {
  python3 - "$1" "$2" <<'PY'
import json, sys
passed, failures = 0, []
for line in open(sys.argv[1]):
    test = json.loads(line)
    if test["result"] in ("OK", "EXPECTEDFAIL"):
        passed += 1
    elif test["result"] != "SKIP":
        failures.append(f"{sys.argv[2]}: FAIL {test['name']} ({test['result']})")
print(passed, len(failures))
for failure in failures:
    print(failure)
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

  local dir="$HALVIX_ROOT/build/$name" start=$SECONDS p=0 f=0 out="$logs/$name.log"
  local failures=() note=""
  # meson names the log after the wrapper, if any: testlog[-valgrind].json
  rm -f "$dir"/meson-logs/testlog*.json
  if { setup_build "$dir" -Dwerror=$werror "${setup_args[@]}" && meson compile -C "$dir"; } \
       >"$out" 2>&1; then
    meson test -C "$dir" --print-errorlogs --num-processes "$jobs" "${test_args[@]}" \
      >>"$out" 2>&1 || true
    local log
    log=$(find "$dir/meson-logs" -maxdepth 1 -name 'testlog*.json' | head -n 1)
    if [ -n "$log" ]; then
      { read -r p f; mapfile -t failures; } < <(count_log "$log" "$name")
    else
      f=1
      note=" (meson wrote no test log)"
    fi
  else
    f=1
    note=" (the build failed)"
  fi
  echo "$name: $p passed, $f failed in $((SECONDS - start)) s$note" >&2
  [ ${#failures[@]} -eq 0 ] || printf '%s\n' "${failures[@]}" >&2
  [ "$f" -eq 0 ] || failed_logs+=("$out")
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
      # them (not root) it skips, and CI fails it. The unpacked ones are
      # named to it always: a folder missing there fails it in CI.
      ensure_packages "${HALVIX_CODEGEN_XML_PACKAGES[@]}" || true
      extract_debs "$HALVIX_ROOT/build/codegen-xml" "${HALVIX_CODEGEN_XML_DEBS[@]}" || true
      export HALVIX_CODEGEN_XML_DIRS="/usr/share/dbus-1/interfaces:$HALVIX_ROOT/build/codegen-xml/root/usr/share/dbus-1/interfaces"
      run_pass plain "${docs[@]}"
      if [ -s "$abi_report" ]; then
        { echo "abi: changes since the baselines in abi/:"; cat "$abi_report"; } >>"$logs/plain.log"
        added=$(grep -o '[0-9]* Added function' "$abi_report" | awk '{ n += $1 } END { print n + 0 }')
        echo "abi: $added function(s) added since the baselines in abi/ (abidiff's list in build/test-logs/plain.log)" >&2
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
    fuzz)
      # One line per target run (executions, coverage), in the log.
      start=$SECONDS
      if bash "$HALVIX_ROOT/scripts/fuzz.sh" "${HALVIX_FUZZ_SECONDS:-20}" >"$logs/fuzz.log" 2>&1; then
        total_passed=$((total_passed + 1))
        echo "fuzz: PASS: $(grep -c '^fuzz: .* exec/s' "$logs/fuzz.log") runs of ${HALVIX_FUZZ_SECONDS:-20} s and their corpora in $((SECONDS - start)) s" >&2
      else
        total_failed=$((total_failed + 1))
        failed_logs+=("$logs/fuzz.log")
        echo "fuzz: FAIL: scripts/fuzz.sh found a fault or did not build (build/test-logs/fuzz.log)" >&2
      fi
      timings+=("fuzz $((SECONDS - start))s") ;;
  esac
done

if [ -f "$HALVIX_ROOT/tests/consumer/check.sh" ]; then
  start=$SECONDS
  # The check prints its own one line, "consumer: PASS ..." or "... FAIL ...".
  if bash "$HALVIX_ROOT/tests/consumer/check.sh" >"$logs/consumer.log" 2>&1; then
    total_passed=$((total_passed + 1))
  else
    total_failed=$((total_failed + 1))
    failed_logs+=("$logs/consumer.log")
  fi
  grep '^consumer: ' "$logs/consumer.log" | tail -n 1 >&2 ||
    echo "consumer: FAIL: tests/consumer/check.sh said nothing" >&2
  timings+=("consumer $((SECONDS - start))s")
fi

# The release tarball: meson dist archives git's HEAD, unpacks it, builds it
# with the plain pass's options and runs its tests. Its log is shown only on
# failure. A tree with uncommitted changes is refused in CI; elsewhere they
# are left out of the tarball, with a note.
if git -C "$HALVIX_ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  start=$SECONDS
  dist_build="$HALVIX_ROOT/build/dist"
  dist_log="$logs/dist.log"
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
    echo "dist: FAIL: meson dist did not make a tarball that builds and passes its tests" >&2
    total_failed=$((total_failed + 1))
    failed_logs+=("$dist_log")
  fi
  timings+=("dist $((SECONDS - start))s")
fi

for log in "${failed_logs[@]}"; do
  echo "---- ${log#"$HALVIX_ROOT"/} ----" >&2
  cat "$log" >&2
done
echo "logs: build/test-logs/; timings: ${timings[*]}" >&2
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$total_passed" -gt 0 ]
