/* Faults, churn, re-entrancy and load on a private bus: the D-Bus plugin
 * loses nothing, delivers nothing twice or to the wrong id, never hangs and
 * never touches freed memory (the asan and valgrind passes prove the last).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "reliability.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace {

namespace ht = halvix::test;
using namespace halvix::reliability;

HALVIX_TEST_SYSTEM_BUS (ht::kBusConfig);

/* The index of a Tick(u) signal as received. */
guint
tick_index (const ht::RecordingPlugin::Signal &signal)
{
  guint index = G_MAXUINT;
  if (std::sscanf (signal.parameters.c_str (), "(uint32 %u,)", &index) != 1)
    ADD_FAILURE () << "not a Tick: " << signal.parameters;
  return index;
}

/* ---- The service dies ----------------------------------------------------- */

TEST (ServiceFault, KilledWhileSignalsFlowAndCallsRunThenRestarted)
{
  constexpr int kIds = 3;
  const guint ticks = static_cast<guint> (scaled (500, 20));
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Tick"); };
  for (int id = 0; id < kIds; id++)
    ASSERT_TRUE (plugin.add (id, service.bus_name (), ht::object_path (id)));
  ASSERT_TRUE (plugin.wait_ups (1));

  /* Signals queued on the way to the plugin, not yet dispatched. */
  for (int id = 0; id < kIds; id++)
    ASSERT_TRUE (service.emit_counted (ht::object_path (id), ht::kMethodInterface, "Tick", ticks));

  /* Calls in progress when the service is killed: a second thread kills it
   * once some calls went through, while this one keeps calling. */
  std::atomic<int> done_calls{0};
  std::atomic<bool> stop{false};
  const pid_t pid = service.pid ();
  std::thread killer ([&] {
    while (done_calls.load () < 20 && !stop.load ())
      std::this_thread::yield ();
    if (!stop.load ())
      ::kill (pid, SIGKILL);
  });

  int replies = 0, failures = 0;
  for (int i = 0; i < 2000 && (failures == 0 || i < 200); i++)
    {
      const CallResult r = echo (plugin.get (), i % kIds, i);
      if (r.reply != "NULL")
        {
          replies++;
          EXPECT_FALSE (r.has_error);
          EXPECT_EQ (r.reply, "('ping', " + std::to_string (i) + ", objectpath '" +
                                  ht::object_path (i % kIds) + "')");
        }
      else
        {
          failures++;
          EXPECT_TRUE (r.has_error) << "call " << i << " failed without an error";
        }
      done_calls++;
    }
  stop = true;
  killer.join ();
  EXPECT_GE (replies, 20);
  EXPECT_GE (failures, 1) << "no call failed after the kill";
  std::printf ("calls: %d replied, %d failed around the kill\n", replies, failures);

  service.kill (SIGKILL); /* reap it */
  ASSERT_TRUE (plugin.wait_downs (1));
  ht::drain_main_context ();
  EXPECT_EQ (plugin.reports, (std::vector<std::string>{ "up", "down" }));

  /* What arrived before the end came in order, each signal once. */
  std::map<int, guint> next;
  for (const auto &s : plugin.signals)
    {
      const guint index = tick_index (s);
      EXPECT_EQ (index, next[s.id]) << "id " << s.id;
      next[s.id] = index + 1;
    }
  std::printf ("signals: %zu of %u delivered before the service died\n", plugin.signals.size (),
               ticks * kIds);

  /* Down: every call fails at once, with an error, and sends nothing. */
  for (int id = 0; id < kIds; id++)
    {
      EXPECT_TRUE (not_connected (echo (plugin.get (), id, 1)));
      EXPECT_TRUE (not_connected (get_name (plugin.get (), id)));
      EXPECT_EQ (halvix_plugin_dbus_method_call (plugin.get (), id, "Echo",
                                                 g_variant_new ("(si)", "x", 1), nullptr),
                 nullptr);
    }

  /* Restarted: up again, and the subscriptions renewed in service_up
   * deliver every signal once. */
  plugin.signals.clear ();
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.wait_ups (2));
  for (int id = 0; id < kIds; id++)
    ASSERT_TRUE (service.emit_counted (ht::object_path (id), ht::kMethodInterface, "Tick", 10));
  ht::drain_main_context ();
  ASSERT_EQ (plugin.signals.size (), 10u * kIds);
  std::map<int, std::vector<guint>> got;
  for (const auto &s : plugin.signals)
    got[s.id].push_back (tick_index (s));
  for (int id = 0; id < kIds; id++)
    EXPECT_EQ (got[id], (std::vector<guint>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 })) << "id " << id;
  EXPECT_EQ (echo (plugin.get (), 0, 5).reply,
             "('ping', 5, objectpath '" + ht::object_path (0) + "')");
  EXPECT_EQ (plugin.reports, (std::vector<std::string>{ "up", "down", "up" }));
}

/* ---- Churn ---------------------------------------------------------------- */

size_t
heap_in_use ()
{
  return mallinfo2 ().uordblks;
}

TEST (ServiceChurn, AppearVanishCyclesAlternateDeliverOnceAndDoNotGrow)
{
  constexpr int kIds = 3;
  const int cycles = scaled (1000, 20);
  const int measure_from = cycles / 10;
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  plugin.reports.reserve (2 * static_cast<size_t> (cycles) + 1); /* no growth of our own */
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
  for (int id = 0; id < kIds; id++)
    ASSERT_TRUE (plugin.add (id, service.bus_name (), ht::object_path (id)));
  ASSERT_TRUE (plugin.wait_ups (1));

  size_t heap_before = 0;
  long rss_before = 0;
  long delivered = 0;
  for (int cycle = 1; cycle <= cycles; cycle++)
    {
      /* While up: two signals on each path, each delivered once. */
      plugin.signals.clear ();
      const std::string value = std::to_string (cycle);
      for (int id = 0; id < kIds; id++)
        ASSERT_TRUE (service.emit (ht::object_path (id), ht::kMethodInterface, "Changed",
                                   g_variant_new ("(ss)", "cycle", value.c_str ()), 2));
      ht::drain_main_context ();
      ASSERT_EQ (plugin.signals.size (), 2u * kIds) << "cycle " << cycle;
      for (size_t i = 0; i < plugin.signals.size (); i++)
        {
          EXPECT_EQ (plugin.signals[i].id, static_cast<int> (i / 2));
          EXPECT_EQ (plugin.signals[i].parameters, "('cycle', '" + value + "')");
        }
      delivered += static_cast<long> (plugin.signals.size ());

      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (cycle));
      ASSERT_TRUE (service.acquire_name ());
      ASSERT_TRUE (plugin.wait_ups (cycle + 1));
      if (cycle == measure_from)
        {
          heap_before = heap_in_use ();
          rss_before = resident_bytes ();
        }
    }
  ht::drain_main_context ();

  ASSERT_EQ (plugin.reports.size (), 2u * cycles + 1);
  for (size_t i = 0; i < plugin.reports.size (); i++)
    ASSERT_EQ (plugin.reports[i], i % 2 == 0 ? "up" : "down") << "report " << i;

  const long heap_growth = static_cast<long> (heap_in_use ()) - static_cast<long> (heap_before);
  const long rss_growth = resident_bytes () - rss_before;
  std::printf ("churn: %d cycles, %ld signals delivered; from cycle %d to %d the heap grew by "
               "%ld bytes, the resident set by %ld bytes\n",
               cycles, delivered, measure_from, cycles, heap_growth, rss_growth);
  RecordProperty ("cycles", cycles);
  RecordProperty ("heap_growth", std::to_string (heap_growth));
  /* Measured: tens of KiB, not growing with the number of cycles (GLib's
   * tables settle). One leaked proxy or record per cycle is several hundred
   * bytes, so 900 cycles would show far above this bound. Under the
   * sanitizer and valgrind, which keep their own heap, the figure is 0. */
  EXPECT_LT (heap_growth, 256 * 1024);
}

/* ---- A flapping owner ------------------------------------------------------ */

/* Where the pairing of the reports fails, or "" when they are paired:
 * "up" and "down" alternate, a "down" closes an "up" but for a first one
 * (@first_down: the watch started with no owner), and the last is a
 * "down" (the name has no owner). */
std::string
unpaired (const std::vector<std::string> &reports, bool first_down)
{
  const std::size_t skip = first_down ? 1 : 0;
  if (first_down && (reports.empty () || reports[0] != "down"))
    return "no first service_down";
  for (std::size_t i = skip; i < reports.size (); i++)
    if (reports[i] != ((i - skip) % 2 == 0 ? "up" : "down"))
      return "report " + std::to_string (i) + " is a second " + reports[i] + " in a row";
  if (reports.empty () || reports.back () != "down")
    return "the last report is not a down";
  return "";
}

struct FlapCase {
  const char *name;
  bool        owner_at_start;
};

const FlapCase kFlapCases[] = {
  { "OwnerAtStart", true },
  { "NoOwnerAtStart", false },
};

class FlappingOwner : public ::testing::TestWithParam<FlapCase> {};

/* The owner takes and releases the name hundreds of times while the plugin
 * is still busy with the previous change. Each service_up gets one
 * service_down; an appearance that ended before its service_up could run
 * (lean mode waits for its rules) reports neither. The default mode makes
 * the proxies before it returns to the loop: every appearance reports. */
TEST_P (FlappingOwner, ServiceUpAndDownStayPairedAndInStep)
{
  const FlapCase &c = GetParam ();
  const int flaps = scaled (300, 20);
  ht::ServiceProcess service;
  ht::ModePlugin plugin;
  plugin.reports.reserve (2 * static_cast<size_t> (flaps) + 4);
  int up_without_proxies = 0, down_with_proxies = 0;
  plugin.on_up = [&] (ht::RecordingPlugin &p) {
    up_without_proxies += p.record (1)->method_proxy == nullptr ? 1 : 0;
    subscribe_all (p.get (), "Changed");
  };
  plugin.on_down = [&] (ht::RecordingPlugin &p) {
    down_with_proxies += p.record (1)->method_proxy != nullptr ? 1 : 0;
  };
  if (c.owner_at_start)
    {
      ASSERT_TRUE (service.start ());
      ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
      ASSERT_TRUE (plugin.wait_ups (1));
    }
  else
    {
      ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
      ASSERT_TRUE (plugin.wait_downs (1));
      ASSERT_TRUE (service.start ());  /* flapping starts before its appearance is handled */
    }
  ASSERT_TRUE (plugin.add (2, service.bus_name (), ht::object_path (1)));

  ASSERT_TRUE (service.flap (static_cast<guint> (flaps)));
  /* The last vanishing is queued before the reply: once it is handled,
   * nothing of the flapping may report any more. */
  ASSERT_TRUE (ht::wait_until (
      [&] { return !plugin.reports.empty () && plugin.reports.back () == "down"; },
      "the last service_down"));
  ASSERT_TRUE (service.ping ());
  ht::drain_main_context ();
  EXPECT_EQ (unpaired (plugin.reports, !c.owner_at_start), "");
  const int ups = plugin.ups;
  const int first = c.owner_at_start ? 0 : 1;
  EXPECT_EQ (plugin.downs, ups + first);
  if (!ht::lean_mode ())
    {
      EXPECT_EQ (ups, flaps + 1) << "an appearance went unreported";
    }
  EXPECT_EQ (up_without_proxies, 0);
  EXPECT_EQ (down_with_proxies, 0);
  std::printf ("flapping: %d appearances, %d reported\n", flaps + 1, ups);

  /* A steady owner again: one more pair, as for any appearance. */
  ASSERT_TRUE (service.acquire_name ());
  ASSERT_TRUE (plugin.wait_ups (ups + 1));
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (plugin.wait_downs (ups + 1 + first));
  ASSERT_TRUE (service.ping ());
  ht::drain_main_context ();
  EXPECT_EQ (unpaired (plugin.reports, !c.owner_at_start), "");
  EXPECT_EQ (plugin.ups, ups + 1);
}

INSTANTIATE_TEST_SUITE_P (Starts, FlappingOwner, ::testing::ValuesIn (kFlapCases),
                          [] (const auto &param_info) { return std::string (param_info.param.name); });

/* ---- Re-entrancy ---------------------------------------------------------- */

enum class Where { SignalReceived, ServiceUp, ServiceDown };
enum class Action { Reregister, Undeclare, Destroy };

struct ReentryCase {
  const char *name;
  Where       where;
  Action      action;
};

const ReentryCase kReentryCases[] = {
  { "SignalReceivedReregisters", Where::SignalReceived, Action::Reregister },
  { "SignalReceivedUndeclares", Where::SignalReceived, Action::Undeclare },
  { "SignalReceivedDestroys", Where::SignalReceived, Action::Destroy },
  { "ServiceUpReregisters", Where::ServiceUp, Action::Reregister },
  { "ServiceUpUndeclares", Where::ServiceUp, Action::Undeclare },
  { "ServiceUpDestroys", Where::ServiceUp, Action::Destroy },
  { "ServiceDownReregisters", Where::ServiceDown, Action::Reregister },
  { "ServiceDownUndeclares", Where::ServiceDown, Action::Undeclare },
  { "ServiceDownDestroys", Where::ServiceDown, Action::Destroy },
};

class Reentry : public ::testing::TestWithParam<ReentryCase> {};

/* Ids 0 and 1 share object 0, id 2 has object 1; events 10..12 are
 * declared. */
constexpr int kReentryIds = 3;
constexpr int kEvents[] = { 10, 11, 12 };

std::string
reentry_path (int id)
{
  return ht::object_path (id < 2 ? 0 : 1);
}

void
act (ht::RecordingPlugin &p, Action action, const std::string &bus_name)
{
  switch (action)
    {
    case Action::Reregister:
      for (int id = 0; id < kReentryIds; id++)
        EXPECT_TRUE (p.add (id, bus_name, reentry_path (id)));
      break;
    case Action::Undeclare:
      for (const int event : kEvents)
        halvix_plugin_undeclare_event (p.base (), event);
      break;
    case Action::Destroy:
      p.destroy ();
      break;
    }
}

/* The number of Changed signals the plugin gets for one emission on each
 * object while every id is subscribed. */
constexpr size_t kPerEmission = kReentryIds;

void
emit_on_each_object (ht::ServiceProcess &service)
{
  for (unsigned object = 0; object < 2; object++)
    ASSERT_TRUE (service.emit (ht::object_path (object), ht::kMethodInterface, "Changed",
                               g_variant_new ("(ss)", "k", "v")));
  ht::drain_main_context ();
}

TEST_P (Reentry, FromInsideASlotIsSafe)
{
  const ReentryCase &c = GetParam ();
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  const std::string bus_name = service.bus_name ();
  ht::ModePlugin plugin;
  for (const int event : kEvents)
    ASSERT_TRUE (halvix_plugin_declare_event (plugin.base (), event, nullptr, nullptr));

  bool acted = false;
  const auto act_once = [&] (ht::RecordingPlugin &p) {
    if (!acted)
      {
        acted = true;
        act (p, c.action, bus_name);
      }
  };
  plugin.on_up = [&] (ht::RecordingPlugin &p) {
    if (c.where == Where::ServiceUp)
      act_once (p);
    if (p.get () != nullptr)
      subscribe_all (p.get (), "Changed");
  };
  if (c.where == Where::ServiceDown)
    plugin.on_down = act_once;
  if (c.where == Where::SignalReceived)
    plugin.on_signal = [&] (ht::RecordingPlugin &p, int, GVariant *) { act_once (p); };

  for (int id = 0; id < kReentryIds; id++)
    ASSERT_TRUE (plugin.add (id, bus_name, reentry_path (id)));
  ASSERT_TRUE (plugin.wait_ups (1));

  /* Run into the slot under test. */
  emit_on_each_object (service);
  if (c.where == Where::ServiceDown)
    {
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (1));
      ASSERT_TRUE (service.acquire_name ());
      ht::drain_main_context ();
      if (c.action != Action::Destroy)
        {
          ASSERT_TRUE (plugin.wait_ups (2));
        }
    }
  ASSERT_TRUE (acted);
  const size_t before = plugin.signals.size ();
  emit_on_each_object (service);
  const size_t after = plugin.signals.size () - before;

  /* What each action leaves behind. */
  switch (c.action)
    {
    case Action::Reregister:
      /* Re-registered records get proxies only at the next appearance. */
      ASSERT_NE (plugin.get (), nullptr);
      EXPECT_EQ (g_hash_table_size (plugin->connections), static_cast<guint> (kReentryIds));
      if (c.where == Where::ServiceDown)
        {
          EXPECT_EQ (after, kPerEmission);
        }
      else
        {
          EXPECT_EQ (after, 0u);
          for (int id = 0; id < kReentryIds; id++)
            EXPECT_EQ (plugin.record (id)->method_proxy, nullptr);
        }
      if (c.where == Where::SignalReceived)
        {
          EXPECT_EQ (before, 1u) << "the first signal replaced every record";
        }
      break;
    case Action::Undeclare:
      ASSERT_NE (plugin.get (), nullptr);
      EXPECT_EQ (g_hash_table_size (plugin.base ()->events), 0u);
      EXPECT_EQ (after, kPerEmission);
      break;
    case Action::Destroy:
      EXPECT_EQ (plugin.get (), nullptr);
      EXPECT_EQ (after, 0u);
      if (c.where == Where::SignalReceived)
        {
          EXPECT_EQ (before, 1u);
        }
      break;
    }

  /* Each event was withdrawn from the host exactly once: by the slot's
   * undeclare or by destroy. */
  std::vector<int> withdrawn;
  for (guint i = 0; i < evhost_producer_n_calls (plugin.producer ()); i++)
    {
      const EvhostCall *call = evhost_producer_call (plugin.producer (), i);
      if (call->kind == EVHOST_CALL_UNDECLARE)
        withdrawn.push_back (call->handle);
    }
  std::sort (withdrawn.begin (), withdrawn.end ());
  if (c.action != Action::Reregister)
    {
      EXPECT_EQ (withdrawn, (std::vector<int>{ 1, 2, 3 }));
    }
  EXPECT_EQ (plugin.downs, c.where == Where::ServiceDown ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P (Slots, Reentry, ::testing::ValuesIn (kReentryCases),
                          [] (const auto &param_info) { return std::string (param_info.param.name); });

/* ---- Load ------------------------------------------------------------------ */

TEST (SignalLoad, ManyPathsNothingLostDuplicatedOrMisrouted)
{
  constexpr unsigned kPaths = 100;
  constexpr int kBaseId = 5000;
  constexpr guint kPerPath = 10;  /* per round: kPaths * kPerPath = 1,000 signals */
  const int rounds = scaled (100, 5);

  ht::ServiceProcess::Options options;
  options.n_objects = kPaths;
  ht::ServiceProcess service (options);
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
  for (unsigned i = 0; i < kPaths; i++)
    ASSERT_TRUE (plugin.add (kBaseId + static_cast<int> (i), service.bus_name (),
                             ht::object_path (i)));
  ASSERT_TRUE (plugin.wait_ups (1));

  /* Each signal names its object and round, so a signal handed to the
   * wrong id, lost or duplicated shows in the per-id counts. */
  std::vector<unsigned> received (kPaths, 0);
  long total = 0, misrouted = 0, calls = 0;
  plugin.on_signal = [&] (ht::RecordingPlugin &p, int id, GVariant *parameters) {
    const gchar *object, *round;
    g_variant_get (parameters, "(&s&s)", &object, &round);
    const unsigned index = static_cast<unsigned> (id - kBaseId);
    if (index >= kPaths || ("Object" + std::to_string (index)) != object)
      misrouted++;
    else
      received[index]++;
    total++;
    p.signals.clear ();  /* keep the recording small */
  };

  for (int round = 0; round < rounds; round++)
    {
      const std::string tag = std::to_string (round);
      for (unsigned i = 0; i < kPaths; i++)
        {
          const std::string object = "Object" + std::to_string (i);
          ASSERT_TRUE (service.emit (ht::object_path (i), ht::kMethodInterface, "Changed",
                                     g_variant_new ("(ss)", object.c_str (), tag.c_str ()),
                                     kPerPath));
        }
      ht::drain_main_context ();
      for (unsigned i = 0; i < kPaths; i++)
        ASSERT_EQ (received[i], kPerPath * static_cast<unsigned> (round + 1))
            << "object " << i << " in round " << round;

      /* A method call every 1,000 signals. */
      const int id = kBaseId + round % static_cast<int> (kPaths);
      EXPECT_EQ (echo (plugin.get (), id, round).reply,
                 "('ping', " + tag + ", objectpath '" +
                     ht::object_path (static_cast<unsigned> (id - kBaseId)) + "')");
      calls++;
    }
  EXPECT_EQ (misrouted, 0);
  EXPECT_EQ (total, static_cast<long> (rounds) * kPaths * kPerPath);
  std::printf ("load: %ld signals over %u paths, %ld method calls, %ld misrouted\n", total,
               kPaths, calls, misrouted);
  RecordProperty ("signals", std::to_string (total));
}

}  // namespace
