#!/usr/bin/env bash
# Builds libhalvix for speed and runs every benchmark beside its baseline.
#
#   scripts/bench.sh
#
# Release build in build/bench; one run of the speed benchmarks (library
# and baseline interleaved at random, HALVIX_BENCH_REPETITIONS times each,
# default 5), one of the heap benchmarks, and the scale-limit probe (signal
# ceilings, and match rules and calls per path on the wire). Prints
# the table of medians: benchmark, library, baseline, ratio, target,
# verdict. Verdicts inform; the exit status only says whether it ran.
# The raw results stay in build/bench/results/.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_packages "${HALVIX_PACKAGES[@]}" libbenchmark-dev libsystemd-dev python3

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

python3 "$HALVIX_ROOT/bench/print-table.py" \
  "$out/speed.json" "$out/heap.json" "$out/scale-limit.json" | tee "$out/table.md"
