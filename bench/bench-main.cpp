/* halvix-bench: every benchmark, in one process. The D-Bus ones run on a
 * private bus with the emitter service in a process of its own, both
 * started when the first of them runs.
 *
 * Takes Google Benchmark's options. HALVIX_BENCH_BUS_LOG names a file for
 * the bus daemon's messages.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-client.h"

#include <benchmark/benchmark.h>

int
main (int argc, char **argv)
{
  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;

  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  bench::stop_bus ();
  return 0;
}
