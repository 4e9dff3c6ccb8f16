#!/usr/bin/env bash
# Builds libhalvix and runs its test suite.
#
#   scripts/test.sh            plain build
#
# Ends with the line "N passed, N failed" (meson's test log) and exits
# non-zero on any failure. With CI=true, warnings are errors.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_packages "${HALVIX_PACKAGES[@]}"

werror=false
[ "${CI:-}" = true ] && werror=true

# run_pass NAME [MESON_OPTION...]: builds build/NAME and runs its tests.
run_pass() {
  local name=$1; shift
  local dir="$HALVIX_ROOT/build/$name"
  echo "== $name ==" >&2
  setup_build "$dir" -Dwerror=$werror "$@"
  meson compile -C "$dir" >&2
  meson test -C "$dir" --print-errorlogs --num-processes "$(nproc)" "${TEST_ARGS[@]}" >&2 || true
  python3 - "$dir/meson-logs/testlog.json" <<'PY'
import json, sys
passed = failed = skipped = 0
for line in open(sys.argv[1]):
    r = json.loads(line)["result"]
    if r in ("OK", "EXPECTEDFAIL"):
        passed += 1
    elif r == "SKIP":
        skipped += 1
    else:
        failed += 1
print(f"{passed} {failed} {skipped}")
PY
}

TEST_ARGS=()
total_passed=0; total_failed=0
read -r p f _ < <(run_pass plain)
total_passed=$((total_passed + p)); total_failed=$((total_failed + f))

echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$total_passed" -gt 0 ]
