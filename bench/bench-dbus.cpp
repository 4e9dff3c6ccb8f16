/* D-Bus paths, each beside the hand-written GIO way: the road of a signal,
 * method calls and property reads, service appearance and the heap it
 * costs.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"
#include "bench-client.h"
#include "bench-paired.h"
#include "bench-plugins.h"
#ifdef HALVIX_BENCH_SDBUS
#include "bench-sdbus.h"
#endif

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef HALVIX_BENCH_BUS_CONFIG
#error "HALVIX_BENCH_BUS_CONFIG: path of bus-roomy.conf, set by the build"
#endif

namespace {

using bench::ClientState;
using bench::LibraryClient;
using bench::ProxyClient;
using bench::RawClient;

constexpr guint32 kSignals = 100000;
constexpr int     kUpTimeoutMs = 30000;
constexpr int     kRoadTimeoutMs = 120000;

bench::CountingProducer &
producer ()
{
  static bench::CountingProducer instance;
  return instance;
}

template <typename Client>
bool
wait_up (benchmark::State &state, Client &client)
{
  if (bench::wait_for (&client.up, kUpTimeoutMs))
    return true;
  state.SkipWithError ("the service did not come up");
  return false;
}

/* ---- The road of a signal ----------------------------------------------- */

struct Road {
  double  events_per_s = 0;
  guint64 lost = 0;
};

/* From the request to the service until kSignals Ticks have gone out as
 * events; then waits for Done to count what was lost. */
template <typename Client>
Road
run_road (Client &client)
{
  bench::CountingProducer &sink = producer ();
  bench::DoneWatch done;
  sink.events = 0;

  const gint64 start = g_get_monotonic_time ();
  bench::request_emit (kSignals, 0);
  bench::wait_until ([&] { return sink.events >= kSignals || done.done; }, kRoadTimeoutMs);
  const gint64 end = g_get_monotonic_time ();
  bench::wait_for (&done.done, kRoadTimeoutMs);

  Road road;
  road.events_per_s = static_cast<double> (sink.events) * 1e6 / static_cast<double> (end - start);
  if (!done.done || done.count != kSignals || client.ticks[0] != sink.events)
    road.lost = kSignals;
  else
    road.lost = kSignals - sink.events;
  return road;
}

template <typename Client, typename... Args>
Road
road_of (Args &&...args)
{
  Client client (producer (), std::forward<Args> (args)...);
  if (!bench::wait_for (&client.up, kUpTimeoutMs))
    return Road{ 0, kSignals };
  return run_road (client);
}

/* Each iteration: one burst to the library's plugin, one to the
 * hand-written proxy client and one to the bare subscription, in
 * rotating order. Counters: events per second (medians), and the signals
 * lost over all bursts. */
void
BM_SignalRoad (benchmark::State &state)
{
  bench::start_bus_once ();
  bench::acquire_name ();
  std::vector<double> figures[3];
  guint64 lost[3] = {};
  unsigned turn = 0;
  for (auto _ : state)
    {
      for (unsigned k = 0; k < 3; k++)
        {
          const unsigned which = (turn + k) % 3;
          const Road road =
              which == 0   ? road_of<LibraryClient> (1u, bench::kPropertiesInterface, true)
              : which == 1 ? road_of<ProxyClient> (1u, bench::kPropertiesInterface, true)
                           : road_of<RawClient> ();
          figures[which].push_back (road.events_per_s);
          lost[which] += road.lost;
        }
      turn++;
    }
  state.counters["library"] = bench::median (figures[0]);
  state.counters["baseline"] = bench::median (figures[1]);
  state.counters["subscribe"] = bench::median (figures[2]);
  state.counters["library_lost"] = static_cast<double> (lost[0]);
  state.counters["baseline_lost"] = static_cast<double> (lost[1]);
  state.counters["subscribe_lost"] = static_cast<double> (lost[2]);
  if (lost[0] + lost[1] + lost[2] != 0)
    state.SkipWithError ("signals were lost");
}

BENCHMARK (BM_SignalRoad)->Iterations (1)->Unit (benchmark::kSecond);

/* ---- Round trips -------------------------------------------------------- */

/* Each iteration: one call through the library, one by hand; the
 * counters are the median microseconds of each. */
template <typename Library, typename Baseline>
void
run_round_trips (benchmark::State &state, Library library, Baseline baseline)
{
  bool failed = false;
  const auto timed = [&failed] (auto call) {
    GError *error = nullptr;
    GVariant *reply = nullptr;
    const double us = bench::us_of ([&] { reply = call (&error); });
    if (reply == nullptr)
      {
        g_error_free (error);
        failed = true;
      }
    else
      g_variant_unref (reply);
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
BM_MethodCall (benchmark::State &state)
{
  bench::start_bus_once ();
  bench::acquire_name ();
  LibraryClient client (producer (), 1, bench::kPropertiesInterface, false);
  if (!wait_up (state, client))
    return;
  const std::string path = bench::object_path (0);
  run_round_trips (
      state,
      [&] (GError **error) {
        return halvix_plugin_dbus_method_call (client.plugin (), 0, "Echo",
                                               g_variant_new ("(s)", "ping"), error);
      },
      [&] (GError **error) {
        return g_dbus_connection_call_sync (bench::system_bus (), bench::kServiceName,
                                            path.c_str (), bench::kInterface, "Echo",
                                            g_variant_new ("(s)", "ping"), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
      });
}

void
BM_GetProperty (benchmark::State &state)
{
  bench::start_bus_once ();
  bench::acquire_name ();
  LibraryClient client (producer (), 1, bench::kPropertiesInterface, false);
  if (!wait_up (state, client))
    return;
  const std::string path = bench::object_path (0);
  run_round_trips (
      state,
      [&] (GError **error) {
        return halvix_plugin_dbus_get_property (
            client.plugin (), 0, g_variant_new ("(ss)", bench::kInterface, "Value"), error);
      },
      [&] (GError **error) {
        return g_dbus_connection_call_sync (bench::system_bus (), bench::kServiceName,
                                            path.c_str (), bench::kPropertiesInterface, "Get",
                                            g_variant_new ("(ss)", bench::kInterface, "Value"),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
      });
}

/* The baseline against itself: the noise floor of a round trip. */
void
BM_MethodCallNoise (benchmark::State &state)
{
  bench::start_bus_once ();
  bench::acquire_name ();
  const std::string path = bench::object_path (0);
  const auto by_hand = [&] (GError **error) {
    return g_dbus_connection_call_sync (bench::system_bus (), bench::kServiceName, path.c_str (),
                                        bench::kInterface, "Echo", g_variant_new ("(s)", "ping"),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  };
  run_round_trips (state, by_hand, by_hand);
}

BENCHMARK (BM_MethodCall)->MinTime (0.3)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MethodCallNoise)->MinTime (0.3)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GetProperty)->MinTime (0.3)->Unit (benchmark::kMicrosecond);

/* ---- Service appearance ------------------------------------------------- */

/* Whether a client that is up follows all its n_ids paths. */
bool
complete (const LibraryClient &client, guint32 n_ids)
{
  return client.n_method_proxies () == n_ids;
}

bool
complete (const ProxyClient &client, guint32 n_ids)
{
  return client.n_method_proxies () == n_ids;
}

#ifdef HALVIX_BENCH_SDBUS
bool
complete (const bench::SdbusClient &client, guint32 n_ids)
{
  return client.n_matches () == n_ids;
}
#endif

/* A fresh client with n_ids registered sees the name appear: from the
 * service's acquisition of the name until the client's service-up, by
 * which time every registered id is followed (the library's and the
 * hand-written proxies made, or the sd-bus client's matches in place). */
template <typename Client>
double
time_appearance (benchmark::State &state, Client &client, guint32 n_ids)
{
  if (!bench::wait_for (&client.down, kUpTimeoutMs))
    {
      state.SkipWithError ("no first vanishing");
      return 0;
    }
  const gint64 acquired_at = bench::acquire_name ();
  if (!wait_up (state, client))
    return 0;
  if (!complete (client, n_ids))
    state.SkipWithError ("a path is not followed");
  return static_cast<double> (client.up_at - acquired_at) / 1000.0;
}

template <typename Client>
double
appearance_ms (benchmark::State &state, guint32 n_ids)
{
  bench::release_name ();
  Client client (producer (), n_ids, bench::kPropertiesInterface, false);
  return time_appearance (state, client, n_ids);
}

double
lean_appearance_ms (benchmark::State &state, guint32 n_ids)
{
  bench::release_name ();
  LibraryClient client (producer (), n_ids, bench::kPropertiesInterface, false, true);
  return time_appearance (state, client, n_ids);
}

#ifdef HALVIX_BENCH_SDBUS
double
sdbus_appearance_ms (benchmark::State &state, guint32 n_ids)
{
  bench::release_name ();
  bench::SdbusClient client (n_ids);
  return time_appearance (state, client, n_ids);
}
#endif

void
BM_Appearance (benchmark::State &state)
{
  bench::start_bus_once ();
  const auto n_ids = static_cast<guint32> (state.range (0));
  static std::map<guint32, unsigned> turns;
  bench::Paired paired (state, &turns[n_ids]);
  for (auto _ : state)
    paired.round ([&] { return appearance_ms<LibraryClient> (state, n_ids); },
                  [&] { return appearance_ms<ProxyClient> (state, n_ids); });
}

/* The baseline against itself: the noise floor of an appearance. */
void
BM_AppearanceNoise (benchmark::State &state)
{
  bench::start_bus_once ();
  const auto n_ids = static_cast<guint32> (state.range (0));
  static unsigned turn;
  bench::Paired paired (state, &turn);
  for (auto _ : state)
    paired.round ([&] { return appearance_ms<ProxyClient> (state, n_ids); },
                  [&] { return appearance_ms<ProxyClient> (state, n_ids); });
}

BENCHMARK (BM_AppearanceNoise)->Args ({ 1 })->Iterations (20)->Unit (benchmark::kMillisecond);

/* Rounds per repetition: a thousand ids take seconds a round. */
BENCHMARK (BM_Appearance)->Args ({ 1 })->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Appearance)->Args ({ 100 })->Iterations (12)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Appearance)->Args ({ 1000 })->Iterations (3)->Unit (benchmark::kMillisecond);

/* The library in lean mode, in its default mode and the sd-bus client,
 * each seeing the same appearance in rotating order. Counters: the
 * median milliseconds of each ("lean", "default", "sdbus"). */
void
BM_AppearanceModes (benchmark::State &state)
{
  bench::start_bus_once ();
  const auto n_ids = static_cast<guint32> (state.range (0));
  static std::map<guint32, unsigned> turns;
  unsigned &turn = turns[n_ids];
  std::vector<double> figures[3];
  for (auto _ : state)
    {
      for (unsigned k = 0; k < 3; k++)
        {
          const unsigned which = (turn + k) % 3;
          if (which == 0)
            figures[0].push_back (lean_appearance_ms (state, n_ids));
          else if (which == 1)
            figures[1].push_back (appearance_ms<LibraryClient> (state, n_ids));
#ifdef HALVIX_BENCH_SDBUS
          else
            figures[2].push_back (sdbus_appearance_ms (state, n_ids));
#endif
        }
      turn++;
    }
  state.counters["lean"] = bench::median (figures[0]);
  state.counters["default"] = bench::median (figures[1]);
  if (!figures[2].empty ())
    state.counters["sdbus"] = bench::median (figures[2]);
}

BENCHMARK (BM_AppearanceModes)->Args ({ 1 })->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_AppearanceModes)->Args ({ 100 })->Iterations (12)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_AppearanceModes)->Args ({ 1000 })->Iterations (3)->Unit (benchmark::kMillisecond);

#ifdef HALVIX_BENCH_SDBUS
/* Lean mode beside the sd-bus client alone, at sizes where the default
 * mode would take seconds a round. Counters as for BM_AppearanceModes. */
void
BM_AppearanceLean (benchmark::State &state)
{
  bench::start_bus_once ();
  const auto n_ids = static_cast<guint32> (state.range (0));
  static std::map<guint32, unsigned> turns;
  unsigned &turn = turns[n_ids];
  std::vector<double> figures[2];
  for (auto _ : state)
    {
      for (unsigned k = 0; k < 2; k++)
        {
          if ((turn + k) % 2 == 0)
            figures[0].push_back (lean_appearance_ms (state, n_ids));
          else
            figures[1].push_back (sdbus_appearance_ms (state, n_ids));
        }
      turn++;
    }
  state.counters["lean"] = bench::median (figures[0]);
  state.counters["sdbus"] = bench::median (figures[1]);
}

BENCHMARK (BM_AppearanceLean)->Args ({ 1000 })->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_AppearanceLean)->Args ({ 4000 })->Iterations (5)->Unit (benchmark::kMillisecond);
#endif

/* ---- Heap per registered id --------------------------------------------- */

/* Bytes in use on the heap, every arena. Meaningful when GLib allocates
 * with malloc (G_SLICE=always-malloc on GLib before 2.76). */
size_t
heap_in_use ()
{
  const struct mallinfo2 info = mallinfo2 ();
  return info.uordblks + info.hblkhd;
}

/* Lets the connection's worker settle: a round trip on the bus, then
 * whatever it queued in the main context. */
void
settle ()
{
  bench::ping_bus ("/org/freedesktop/DBus");
  halvix_test_drain_main_context ();
}

/* From before the client exists until its service-up: the plugin, its
 * registrations, the watch and every proxy. */
template <typename Client>
double
heap_bytes (benchmark::State &state, guint32 n_ids)
{
  bench::release_name ();
  settle ();
  const size_t before = heap_in_use ();
  double grown = 0;
  {
    Client client (producer (), n_ids, bench::kPropertiesInterface, false);
    bench::wait_for (&client.down, kUpTimeoutMs);
    bench::acquire_name ();
    if (!wait_up (state, client))
      return 0;
    settle ();
    grown = static_cast<double> (heap_in_use ()) - static_cast<double> (before);
  }
  bench::release_name ();
  settle ();
  return grown;
}

/* Counters: heap bytes of each side, in total (not per id). */
void
BM_Heap (benchmark::State &state)
{
  bench::start_bus_once ();
  const auto n_ids = static_cast<guint32> (state.range (0));
  static std::map<guint32, unsigned> turns;
  bench::Paired paired (state, &turns[n_ids]);
  for (auto _ : state)
    paired.round ([&] { return heap_bytes<LibraryClient> (state, n_ids); },
                  [&] { return heap_bytes<ProxyClient> (state, n_ids); });
}

BENCHMARK (BM_Heap)->Arg (1)->Arg (100)->Arg (1000)->Iterations (1)->Unit (benchmark::kMillisecond);

/* One of each client through a whole appearance, so that GIO's one-time
 * setup (types, the connection's tables) is not charged to the first
 * benchmark that runs. */
void
warm_up ()
{
  bench::release_name ();
  {
    LibraryClient library (producer (), 10, bench::kPropertiesInterface, true);
    LibraryClient lean (producer (), 10, bench::kPropertiesInterface, true, true);
    ProxyClient by_hand (producer (), 10, bench::kPropertiesInterface, true);
#ifdef HALVIX_BENCH_SDBUS
    bench::SdbusClient sdbus (10);
#else
    ClientState sdbus;
    sdbus.up = sdbus.down = true;
#endif
    bench::wait_until ([&] { return library.down && lean.down && by_hand.down && sdbus.down; },
                       kUpTimeoutMs);
    bench::acquire_name ();
    bench::wait_until ([&] { return library.up && lean.up && by_hand.up && sdbus.up; },
                       kUpTimeoutMs);
    bench::DoneWatch done;
    bench::request_emit (1000, 0);
    bench::wait_for (&done.done, kRoadTimeoutMs);
  }
  settle ();
}

std::unique_ptr<bench::BenchBus> &
bus ()
{
  static std::unique_ptr<bench::BenchBus> instance;
  return instance;
}

}  // namespace

namespace bench {

void
start_bus_once ()
{
  if (bus ())
    return;
  bus () = std::make_unique<BenchBus> (HALVIX_BENCH_BUS_CONFIG);
  warm_up ();
}

void
stop_bus ()
{
  bus ().reset ();
}

}  // namespace bench
