#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz, built with clang, ASan and UBSan
# in build/fuzz, side by side for a fixed time each, then replays each
# target's committed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 20 (what CI runs, through scripts/test.sh); TARGETs to
# all of them: values, dispatch, bus (run in both proxy modes: bus, bus-lean)
# and kit. Inputs a run finds new go to build/fuzz/work/<run>/, crashes to
# build/fuzz/artifacts/; copy the ones worth keeping into
# tests/fuzz/corpus/<target>/ (libFuzzer's -merge=1 picks a minimal set).
# Prints one line per run: executions, executions per second, coverage
# (libFuzzer's cov: and ft:) and the corpus size; exits non-zero when a run
# found a crash, a leak or a failed check, or a replay failed.
set -euo pipefail
exec </dev/null
source "$(dirname "$0")/common.sh"

ensure_packages "${HALVIX_PACKAGES[@]}" "${HALVIX_FUZZ_PACKAGES[@]}"

seconds=20
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1; shift
fi
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(values dispatch bus bus-lean kit)

dir="$HALVIX_ROOT/build/fuzz"
werror=false
[ "${CI:-}" = true ] && werror=true
flags="-fsanitize=fuzzer-no-link -fno-sanitize-recover=all"
# The library links with --no-undefined: clang puts the sanitizer runtimes
# in shared libraries only as a shared runtime, whose directory the
# programs then need on their library path.
runtime_dir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")
export LD_LIBRARY_PATH=$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
if [ -f "$dir/build.ninja" ]; then
  meson configure "$dir" -Dwerror=$werror >/dev/null
else
  CC=clang CXX=clang++ meson setup "$dir" "$HALVIX_ROOT" -Dfuzz=enabled -Dwerror=$werror \
    -Db_sanitize=address,undefined -Db_lundef=false -Ddocs=disabled -Dbench=disabled \
    -Dc_args="$flags" -Dcpp_args="$flags" \
    -Dc_link_args=-shared-libsan -Dcpp_link_args=-shared-libsan >/dev/null
fi
targets=()
for run in "${runs[@]}"; do targets+=("fuzz-${run%-lean}"); done
mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
if ! meson compile -C "$dir" "${targets[@]}" >"$dir/compile.log" 2>&1; then
  tail -n 40 "$dir/compile.log" >&2
  echo "fuzz: the targets did not build (log: $dir/compile.log)" >&2
  exit 1
fi

# verify_asan_link_order: the shared runtime comes after libFuzzer's own.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export G_SLICE=always-malloc
mkdir -p "$dir/artifacts" "$dir/logs"
pids=()
for run in "${runs[@]}"; do
  target=${run%-lean}
  mode=default
  [ "$run" != "$target" ] && mode=lean
  mkdir -p "$dir/work/$run"
  HALVIX_FUZZ_PROXY_MODE=$mode "$dir/tests/fuzz/fuzz-$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$run-" \
    "$dir/work/$run" "$HALVIX_ROOT/tests/fuzz/corpus/$target" \
    >"$dir/logs/$run.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!runs[@]}"; do
  run=${runs[$i]}
  log="$dir/logs/$run.log"
  if ! wait "${pids[$i]}"; then
    failed=1
    tail -n 40 "$log" >&2
    echo "fuzz: $run FAILED (log: $log; the input is in $dir/artifacts/)" >&2
    continue
  fi
  python3 - "$run" "$log" <<'PY'
import re, sys
run, log = sys.argv[1], open(sys.argv[2], errors="replace").read()
stat = dict(re.findall(r"stat::(\w+):\s+(\d+)", log))
cov = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)", log)
cov, ft, corp = cov[-1] if cov else ("?", "?", "?")
print(f"fuzz: {run}: {stat.get('number_of_executed_units', '?')} runs, "
      f"{stat.get('average_exec_per_sec', '?')} exec/s, cov {cov}, ft {ft}, corpus {corp}, "
      f"peak RSS {stat.get('peak_rss_mb', '?')} MB", file=sys.stderr)
PY
done

# The committed corpora, once each, by the instrumented binaries.
for run in "${runs[@]}"; do
  target=${run%-lean}
  mode=default
  [ "$run" != "$target" ] && mode=lean
  if ! HALVIX_FUZZ_PROXY_MODE=$mode "$dir/tests/fuzz/fuzz-$target" -runs=0 \
       "$HALVIX_ROOT/tests/fuzz/corpus/$target" >"$dir/logs/$run-replay.log" 2>&1; then
    failed=1
    tail -n 40 "$dir/logs/$run-replay.log" >&2
    echo "fuzz: the replay of $run's corpus FAILED" >&2
  fi
done
exit $failed
