#!/usr/bin/env bash
# Builds libhalvix for speed and runs every benchmark beside its baseline.
#
#   scripts/bench.sh
#
# Release build in build/bench; one run of the speed benchmarks (library
# and baseline interleaved at random, HALVIX_BENCH_REPETITIONS times each,
# default 5), one of the heap benchmarks, the scale-limit probe (signal
# ceilings, and match rules and calls per path on the wire), and the
# compile-time rounds (HALVIX_BENCH_COMPILE_REPETITIONS, default 9). Prints
# the table of medians: benchmark, library, baseline, ratio, target,
# verdict. Verdicts inform; the exit status only says whether it ran.
# The raw results stay in build/bench/results/.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_packages "${HALVIX_PACKAGES[@]}" "${HALVIX_BENCH_PACKAGES[@]}"

dir="$HALVIX_ROOT/build/bench"
out="$dir/results"
reps=${HALVIX_BENCH_REPETITIONS:-5}

echo "== build ($dir) ==" >&2
setup_build "$dir" --buildtype=release -Db_ndebug=true -Dtests=false -Dbench=enabled \
  -Ddocs=disabled
meson compile -C "$dir" >&2
mkdir -p "$out"

export HALVIX_BENCH_BUS_LOG="$out/bus.log"
: >"$HALVIX_BENCH_BUS_LOG"

echo "== speed: $reps repetitions, interleaved ==" >&2
"$dir/bench/halvix-bench" \
  --benchmark_filter='-^BM_Heap' \
  --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$out/speed.json" --benchmark_out_format=json >&2

# GLib 2.74 serves small blocks from its slice allocator, which malloc
# only sees as whole slabs; with malloc for everything, mallinfo2 counts
# each allocation.
echo "== heap ==" >&2
G_SLICE=always-malloc GLIBC_TUNABLES=glibc.malloc.tcache_count=0 \
  "$dir/bench/halvix-bench" \
  --benchmark_filter='^BM_Heap' \
  --benchmark_repetitions=3 \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$out/heap.json" --benchmark_out_format=json >&2

echo "== scale limit ==" >&2
"$dir/bench/halvix-bench-scale-limit" "$out/scale-limit.json"

# The example plugin in C++ and in C, and a minimal sdbus-c++ client, each
# compiled with its own command from this build, in turns.
echo "== compile time: ${HALVIX_BENCH_COMPILE_REPETITIONS:-9} rounds ==" >&2
python3 "$HALVIX_ROOT/bench/compile-time.py" "$dir" "$out/compile.json" \
  "${HALVIX_BENCH_COMPILE_REPETITIONS:-9}"

# Following an object tree: the library's followers, an sd-bus client, a
# GDBus client by hand and GDBusObjectManagerClient, side by side in each
# repetition; then the signals of 10,000 objects on the stock bus limits.
if [ -x "$dir/bench/halvix-bench-tree" ]; then
  echo "== tree: $reps repetitions, rotated ==" >&2
  HALVIX_BENCH_REPETITIONS=$reps "$dir/bench/halvix-bench-tree" speed "$out/tree-speed.json" >&2
  echo "== tree heap ==" >&2
  G_SLICE=always-malloc GLIBC_TUNABLES=glibc.malloc.tcache_count=0 HALVIX_BENCH_REPETITIONS=3 \
    "$dir/bench/halvix-bench-tree" heap "$out/tree-heap.json" >&2
  echo "== tree on the stock bus limits ==" >&2
  HALVIX_BENCH_REPETITIONS=1 "$dir/bench/halvix-bench-tree" limits "$out/tree-limits.json" >&2
fi

{
  python3 "$HALVIX_ROOT/bench/print-table.py" \
    "$out/speed.json" "$out/heap.json" "$out/scale-limit.json" "$out/compile.json"
  if [ -f "$out/tree-speed.json" ]; then
    echo
    python3 "$HALVIX_ROOT/bench/print-tree.py" "$out/tree-speed.json" "$out/tree-heap.json" \
      "$out/tree-limits.json"
  fi
} | tee "$out/table.md"
