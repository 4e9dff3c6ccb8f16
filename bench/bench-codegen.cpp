/* Generated code (halvix-codegen on org.halvix.Bench.xml) beside the same
 * calls written by hand on halvix.hpp: a typed method call and a typed
 * property read, round trip by round trip, through one plugin.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"
#include "bench-client.h"
#include "bench-paired.h"
#include "bench-plugins.h"
#include "org.halvix.Bench.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kUpTimeoutMs = 30000;

/* One plugin following object 0 of the service, with the property
 * interface. */
struct CallFixture {
  bench::CountingProducer producer;
  gpointer                ref = producer.get ();
  halvix::DbusPlugin<>    plugin{&ref};
  generated::bench::Proxy proxy{plugin, 0};
  bool                    up = false;

  CallFixture ()
  {
    bench::start_bus_once ();
    bench::acquire_name ();
    plugin.on_service_up ([this] { up = true; });
    plugin.on_service_down ([] {});
    if (proxy.watch (bench::kServiceName, bench::object_path (0).c_str ()))
      bench::wait_for (&up, kUpTimeoutMs);
  }
};

template <typename Library, typename Baseline>
void
run_typed_round_trips (benchmark::State &state, Library library, Baseline baseline)
{
  CallFixture f;
  if (!f.up)
    {
      state.SkipWithError ("the service did not come up");
      return;
    }
  bool failed = false;
  const auto timed = [&] (auto call) {
    bool ok = true;
    const double us = bench::us_of ([&] { ok = static_cast<bool> (call (f)); });
    failed = failed || !ok;
    return us;
  };
  static unsigned turn;
  bench::Paired paired (state, &turn);
  for (auto _ : state)
    {
      paired.round ([&] { return timed (library); }, [&] { return timed (baseline); });
      if (failed)
        {
          state.SkipWithError ("a call failed");
          break;
        }
    }
}

void
BM_GeneratedCall (benchmark::State &state)
{
  run_typed_round_trips (
      state, [] (CallFixture &f) { return f.proxy.call_echo_sync ("ping"); },
      [] (CallFixture &f) { return f.plugin.call_sync<std::string> (0, "Echo", "ping"); });
}

void
BM_GeneratedProperty (benchmark::State &state)
{
  run_typed_round_trips (
      state, [] (CallFixture &f) { return f.proxy.get_value (); },
      [] (CallFixture &f) {
        return f.plugin.get_property<std::int32_t> (0, bench::kInterface, "Value");
      });
}

BENCHMARK (BM_GeneratedCall)->MinTime (0.3)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GeneratedProperty)->MinTime (0.3)->Unit (benchmark::kMicrosecond);

}  // namespace
