/* The C++ layer (halvix.hpp) beside the C example's way of doing the same
 * work: dispatch with typed pairs against a GList built per event, a typed
 * signal handler against the example's hand-written one, and async calls
 * in flight against blocking calls one after the other.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"
#include "bench-client.h"
#include "bench-paired.h"
#include "bench-plugins.h"

#include <halvix.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Calls in one timed batch; the checks after the loops multiply by it too, so timing and expected
// counts stay in step.
constexpr int kBatch = 512;
constexpr int kEvent = 1;
constexpr int kUpTimeoutMs = 30000;
char kEventName[] = "name-owner-changed";
const char kName[] = "org.example.Demo.Alpha";
const char kOldOwner[] = "";
const char kNewOwner[] = ":1.7";

/* ---- The C example's way ------------------------------------------------ */

/* examples/bus-names.c, dispatch_name_owner_changed: six prepends, one
 * list dispatch, the spine freed. */
gboolean
c_dispatch_name_owner_changed (HalvixPlugin *plugin, const char *name, const char *old_owner,
                               const char *new_owner)
{
  // Prepending takes constant time but reverses the order, so the pairs go in last to first and
  // each value before its key. The finished list reads name, old_owner, new_owner, each key
  // followed by its value.
  GList *pairs = nullptr;
  GError *error = nullptr;
  pairs = g_list_prepend (pairs, const_cast<char *> (new_owner));
  pairs = g_list_prepend (pairs, const_cast<char *> ("new_owner"));
  pairs = g_list_prepend (pairs, const_cast<char *> (old_owner));
  pairs = g_list_prepend (pairs, const_cast<char *> ("old_owner"));
  pairs = g_list_prepend (pairs, const_cast<char *> (name));
  pairs = g_list_prepend (pairs, const_cast<char *> ("name"));
  const gboolean sent = halvix_plugin_dispatch_event_list (plugin, kEvent, pairs, &error);
  g_clear_error (&error);
  // Frees the list nodes only; the strings still belong to the caller or are literals.
  g_list_free (pairs);
  return sent;
}

/* examples/bus-names.c, on_signal_received: check the shape, borrow the
 * strings, dispatch. */
struct CExample {
  // Must stay the first member: c_on_signal_received casts the plugin pointer it gets back to a
  // CExample.
  HalvixPluginDbus dbus;
  guint            n_signals;
};

void
c_on_signal_received (HalvixPluginDbus *plugin, int, GVariant *parameters)
{
  const gchar *name, *old_owner, *new_owner;
  // g_variant_get needs a value that matches its format string, so another shape is dropped here,
  // uncounted.
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sss)")))
    return;
  // The & in the format borrows the strings from parameters instead of copying them, so they are
  // valid only as long as that variant is.
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  reinterpret_cast<CExample *> (plugin)->n_signals++;
  c_dispatch_name_owner_changed (&plugin->parent, name, old_owner, new_owner);
}

void
c_on_service_up (HalvixPluginDbus *plugin)
{
  halvix_plugin_dbus_setup_signal (plugin, 0, "NameOwnerChanged", nullptr);
}

void
c_on_service_down (HalvixPluginDbus *)
{
}

/* ---- Dispatch ----------------------------------------------------------- */

/* A fast-mode producer (one allocation per event, nothing recorded) and a
 * plugin on the layer with the event declared; the C way dispatches
 * through the same plugin's C record. */
struct DispatchFixture {
  EvhostProducer *producer = evhost_producer_new ();
  halvix::Plugin *plugin = nullptr;
  bool            declared = false;

  DispatchFixture ()
  {
    evhost_producer_set_recording (producer, FALSE);
    gpointer ref = producer;
    plugin = new halvix::Plugin (&ref);
    // Kept for the benchmark to test before it times anything, since a constructor has no return
    // value to report a refusal with.
    declared = plugin->declare (kEvent, kEventName);
  }
  ~DispatchFixture ()
  {
    // The plugin was built on the producer, so it goes first.
    delete plugin;
    evhost_producer_free (producer);
  }
  DispatchFixture (const DispatchFixture &) = delete;
  DispatchFixture &operator= (const DispatchFixture &) = delete;
};

// One iteration runs a batch of each side, 512 library calls and 512 baseline calls, and hands the
// time per call to paired. The loop has ended on return, so callers can work out expected totals
// from state.iterations ().
template <typename Library, typename Baseline>
void
run_batches (benchmark::State &state, unsigned *turn, Library library, Baseline baseline)
{
  bench::Paired paired (state, turn);
  for (auto _ : state)
    paired.round ([&] { return bench::ns_per_call (library, kBatch); },
                  [&] { return bench::ns_per_call (baseline, kBatch); });
}

void
BM_CppDispatch (benchmark::State &state)
{
  // The benchmark library may call this function several times while it looks for an iteration
  // count. The static fixture is built once and its producer's count keeps growing, which is why
  // the check below works on a difference from before.
  static DispatchFixture f;
  static unsigned turn;
  if (!f.declared)
    {
      state.SkipWithError ("the host refused the declaration");
      return;
    }
  const guint64 before = evhost_producer_sent_events (f.producer);
  run_batches (
      state, &turn,
      [&] {
        auto sent = f.plugin->dispatch (kEvent, halvix::pair ("name", kName),
                                        halvix::pair ("old_owner", kOldOwner),
                                        halvix::pair ("new_owner", kNewOwner));
        benchmark::DoNotOptimize (sent);
      },
      [&] {
        benchmark::DoNotOptimize (
            c_dispatch_name_owner_changed (f.plugin->c (), kName, kOldOwner, kNewOwner));
      });
  // Both sides send through the same producer, hence the factor 2: 10 iterations must add 10 * 512
  // * 2 = 10240 events.
  if (evhost_producer_sent_events (f.producer) - before !=
      static_cast<guint64> (state.iterations ()) * kBatch * 2)
    state.SkipWithError ("not every dispatch reached the host");
}

BENCHMARK (BM_CppDispatch);

/* ---- Signal handler, end to end ----------------------------------------- */

/* Both plugins follow object 0 of the emitter service. The signal is
 * emitted in process on each plugin's method proxy, as GIO emits it when a
 * message arrives: the library's filter or the layer's route, the unpack
 * and the dispatch, with no bus traffic to blur them. */
struct SignalFixture {
  // A member, so it is destroyed after the destructor body has taken down both plugins that use
  // it.
  bench::CountingProducer producer;
  CExample                c_example = {};
  halvix::DbusPlugin<>   *cpp = nullptr;
  guint                   cpp_signals = 0;
  bool                    cpp_up = false;
  bool                    ok = false; /* every registration of the layer worked */
  // A new variant is floating, and the first emission could take it over and free it. Sinking the
  // reference makes the fixture its owner, so one variant serves all emissions until the
  // destructor.
  GVariant               *parameters =
      g_variant_ref_sink (g_variant_new ("(sss)", kName, kOldOwner, kNewOwner));

  SignalFixture ()
  {
    bench::start_bus_once ();
    bench::acquire_name ();
    gpointer ref = producer.get ();

    // The callbacks and the event are in place before the connection is set up, so the service's
    // appearance finds them ready. The C++ side below keeps the same order, with watch last.
    halvix_plugin_dbus_init (&c_example.dbus, &ref);
    c_example.dbus.service_up = c_on_service_up;
    c_example.dbus.service_down = c_on_service_down;
    c_example.dbus.signal_received = c_on_signal_received;
    halvix_plugin_declare_event (&c_example.dbus.parent, kEvent, kEventName, nullptr);
    halvix_plugin_dbus_setup_connection (&c_example.dbus, 0, bench::kServiceName,
                                         bench::object_path (0).c_str (), bench::kInterface,
                                         nullptr);

    cpp = new halvix::DbusPlugin<> (&ref);
    cpp->on_service_up ([this] { cpp_up = true; });
    cpp->on_service_down ([] {});
    ok = cpp->on_signal (0, "NameOwnerChanged",
                    [this] (const char *name, const char *old_owner, const char *new_owner) {
                      cpp_signals++;
                      auto sent = cpp->dispatch (kEvent, halvix::pair ("name", name),
                                                 halvix::pair ("old_owner", old_owner),
                                                 halvix::pair ("new_owner", new_owner));
                      benchmark::DoNotOptimize (sent);
                    }).has_value ();
    // The new call stands left of && so that it runs even when an earlier registration has failed;
    // ok still ends up false if one of them did.
    ok = cpp->declare (kEvent, kEventName) && ok;
    ok = cpp->watch (0, bench::kServiceName, bench::object_path (0).c_str (), bench::kInterface)
             .has_value () &&
         ok;
    // The C side has no flag of its own, so its method proxy is what shows that it is connected.
    // The result of the wait is not kept; the benchmark checks the proxies instead.
    bench::wait_until (
        [&] { return proxy_of (&c_example.dbus) != nullptr && cpp_up; }, kUpTimeoutMs);
  }
  ~SignalFixture ()
  {
    delete cpp;
    halvix_plugin_dbus_deinit (&c_example.dbus);
    g_variant_unref (parameters);
  }
  SignalFixture (const SignalFixture &) = delete;
  SignalFixture &operator= (const SignalFixture &) = delete;

  // Gives the method proxy of connection 0, borrowed from the plugin, or null when there is no
  // such record or its proxy has not been made yet.
  static GDBusProxy *
  proxy_of (HalvixPluginDbus *plugin)
  {
    auto *record = static_cast<HalvixPluginDbusConnection *> (
        g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (0)));
    return record != nullptr ? record->method_proxy : nullptr;
  }

  void
  emit (GDBusProxy *proxy)
  {
    // GObject runs the handlers before this returns, so the counters are complete when the loop
    // ends, with no need to drain the main context.
    g_signal_emit_by_name (proxy, "g-signal", ":1.1", "NameOwnerChanged", parameters);
  }
};

void
BM_CppSignalHandler (benchmark::State &state)
{
  // Unlike the dispatch fixture this one is built anew on each run, so both signal counters start
  // at zero and can be compared with the total directly.
  SignalFixture f;
  // Looked up once here, so the hash table lookup stays out of the timed batches.
  GDBusProxy *c_proxy = SignalFixture::proxy_of (&f.c_example.dbus);
  GDBusProxy *cpp_proxy = SignalFixture::proxy_of (f.cpp->c ());
  if (!f.ok || c_proxy == nullptr || cpp_proxy == nullptr)
    {
      state.SkipWithError ("the service did not come up");
      return;
    }
  static unsigned turn;
  run_batches (
      state, &turn, [&] { f.emit (cpp_proxy); }, [&] { f.emit (c_proxy); });
  // The expected count for each side by itself: 10 iterations give 10 * 512 = 5120 signals for the
  // C handler and as many for the C++ one.
  const guint64 expected = static_cast<guint64> (state.iterations ()) * kBatch;
  if (f.cpp_signals != expected || f.c_example.n_signals != expected)
    state.SkipWithError ("a signal was not handled exactly once");
}

BENCHMARK (BM_CppSignalHandler);

/* ---- 100 calls: in flight together against one after the other ---------- */

constexpr int kCalls = 100;

// Counts a failed reply as done too, so an error does not leave gio_in_flight waiting for its
// timeout. Such an error does not reach the failed counter.
void
on_gio_reply (GObject *source, GAsyncResult *result, gpointer done)
{
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
  ++*static_cast<int *> (done);
}

void
BM_CppAsyncCalls (benchmark::State &state)
{
  bench::start_bus_once ();
  // Other D-Bus benchmarks release the name, so it is claimed again here rather than taken as
  // given.
  bench::acquire_name ();
  bench::CountingProducer producer;
  gpointer ref = producer.get ();
  halvix::DbusPlugin<> plugin (&ref);
  bool up = false;
  plugin.on_service_up ([&up] { up = true; });
  plugin.on_service_down ([] {});
  const bool watched =
      plugin.watch (0, bench::kServiceName, bench::object_path (0).c_str (), bench::kInterface)
          .has_value ();
  // When the watch was refused, the short circuit skips a wait of up to 30 seconds for a
  // service-up.
  if (!watched || !bench::wait_for (&up, kUpTimeoutMs))
    {
      state.SkipWithError ("the service did not come up");
      return;
    }

  int failed = 0;
  const auto in_flight = [&] {
    int done = 0;
    for (int i = 0; i < kCalls; i++)
      {
        auto started = plugin.call_async<std::string> (
            0, "Echo", "ping", [&] (halvix::Result<std::string> reply) {
              failed += !reply;
              done++;
            });
        failed += !started;
      }
    bench::wait_until ([&] { return done + failed >= kCalls; }, kUpTimeoutMs);
  };
  // Each call blocks until its own reply is in, so the figure is the sum of 100 round trips, where
  // the other two ways let the calls overlap.
  const auto one_by_one = [&] {
    for (int i = 0; i < kCalls; i++)
      {
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_method_call (plugin.c (), 0, "Echo",
                                                          g_variant_new ("(s)", "ping"), &error);
        if (reply == nullptr)
          {
            failed++;
            g_error_free (error);
          }
        else
          g_variant_unref (reply);
      }
  };
  /* The same 100 calls in flight with GIO alone: how fast the bus and the
   * service can answer, whatever the layer does. */
  const std::string path = bench::object_path (0);
  // GIO delivers the replies through the main context, so none is counted until wait_until
  // iterates it, after all 100 calls have been issued. The path is built outside to keep that
  // string out of the timing.
  const auto gio_in_flight = [&] {
    int done = 0;
    for (int i = 0; i < kCalls; i++)
      g_dbus_connection_call (
          bench::system_bus (), bench::kServiceName, path.c_str (), bench::kInterface, "Echo",
          g_variant_new ("(s)", "ping"), G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, on_gio_reply, &done);
    bench::wait_until ([&] { return done >= kCalls; }, kUpTimeoutMs);
  };
  std::vector<double> gio;
  static unsigned turn;
  {
    bench::Paired paired (state, &turn);
    for (auto _ : state)
      {
        paired.round ([&] { return bench::us_of (in_flight); },
                      [&] { return bench::us_of (one_by_one); });
        // Timed after the pair in each round, outside paired, and so reported as a counter of its
        // own.
        gio.push_back (bench::us_of (gio_in_flight));
        if (failed != 0)
          {
            state.SkipWithError ("a call failed");
            // SkipWithError only marks the run; leaving the loop is up to the code.
            break;
          }
      }
  }
  // The median time of a whole batch of 100 calls, not of one call. The vector has a figure even
  // if the first round failed, because the push comes before that check.
  state.counters["gio"] = bench::median (gio);
}

// With the iterations fixed at 20, a run makes 20 * 3 * 100 = 6000 calls: three ways of 100 calls
// in each round.
BENCHMARK (BM_CppAsyncCalls)->Iterations (20)->Unit (benchmark::kMillisecond);

}  // namespace
