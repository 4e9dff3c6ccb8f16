/* Objects that come and go, on a private bus: live registration, removing
 * an id in every state of the watch, signal routes on any interface, and
 * asynchronous calls that end with their record.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstring>
#include <utility>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the plugin serves records that are added and removed one at a time, signal routes on
// chosen interfaces, and asynchronous calls, with a separate service process as the peer on the
// bus. The tests register a path, wait for service_up, act, and then call settle() so that queued
// signals are dispatched before logs are compared. Deliveries are kept as strings in order of
// arrival, so an exact list catches a missing, doubled or misplaced one alike. The wait helpers
// take running totals, not increments. Where the proxy modes behave differently, lean_mode()
// selects the expected value.
HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

// The readiness cases store these pointers themselves, and their test tells the two interfaces
// apart by comparing addresses, not text. A case that spelled an interface out as its own string
// would not compare equal to the method interface.
const char *const M = kMethodInterface;
const char *const O = kOtherInterface;

/* A plugin in the run's proxy mode, live registration on unless asked
 * otherwise, that logs its ready function's reports ("<id>" or
 * "<id> <error message>") and whether one ran inside a registration. */
class LivePlugin : public ModePlugin {
 public:
  // Both settings are made here, before a caller can add a record, because set_live is refused
  // after the first registration. The object passes its own address as callback data, so it must
  // stay where it was built for as long as the plugin lives.
  explicit LivePlugin (bool live = true)
  {
    EXPECT_TRUE (halvix_plugin_dbus_set_live (get (), live));
    halvix_plugin_dbus_set_ready_func (get (), on_ready, this, nullptr);
  }

  // The flag is raised only around the add call. Since the ready function runs on the same thread,
  // seeing the flag up means that it was run from inside the registration and not from a later
  // main loop iteration.
  gboolean add_now (int id, const std::string &bus_name, unsigned object)
  {
    registering_ = true;
    const gboolean added = add (id, bus_name, object_path (object));
    registering_ = false;
    return added;
  }
  // Counts the reports since construction: after one report, waiting for the next one takes n = 2.
  bool wait_ready (std::size_t n)
  {
    return wait_until ([&] { return ready.size () >= n; }, "ready reports");
  }

  std::vector<std::string> ready;
  bool ready_inside_registration = false;

 private:
  static void on_ready (HalvixPluginDbus *, int id, const GError *error, gpointer data)
  {
    auto *self = static_cast<LivePlugin *> (data);
    // Latched with |=, so that a later report from the main loop cannot hide an earlier one that
    // ran inside a registration.
    self->ready_inside_registration |= self->registering_;
    self->ready.push_back (std::to_string (id) + (error ? std::string (" ") + error->message : ""));
  }
  bool registering_ = false;
};

/* Everything the service sent before this returns has been handled. */
void
settle (ServiceProcess &service)
{
  // D-Bus keeps the order of messages from one sender, so the answer to the ping comes behind the
  // signals sent before it; draining then dispatches them. A failed ping returns from this helper
  // only: the failure is recorded and the calling test goes on.
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
}

// Flattens each signal to "<id> <parameters>", such as "2 ('new path',)", so that one list
// comparison checks receiver, content, order and number together.
std::vector<std::string>
received (const RecordingPlugin &plugin)
{
  std::vector<std::string> seen;
  for (const auto &s : plugin.signals)
    seen.push_back (std::to_string (s.id) + " " + s.parameters);
  return seen;
}

// Takes an object number and wraps the label in a one-string tuple, which received() then prints
// as ('after',).
bool
emit (ServiceProcess &service, unsigned object, const char *interface, const char *signal,
      const char *label)
{
  return service.emit (object_path (object), interface, signal, g_variant_new ("(s)", label));
}

/* ---- Live registration ------------------------------------------------------ */

TEST (Live, ARegistrationWhileUpIsServedAtOnceWithoutAnotherServiceUp)
{
  // Declared first and therefore destroyed last: the service and the plugin are torn down while
  // the main context scope still stands.
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin;
  ASSERT_TRUE (service.start ());
  // Id 1 exists to bring the watch to the state where the service is up. Only then does adding id
  // 2 take the live path instead of waiting for an appearance.
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  ASSERT_TRUE (plugin.add_now (2, service.bus_name (), 1));
  /* Lean proxies are there on return; default ones once ready runs. */
  EXPECT_EQ (plugin.record (2)->method_proxy != nullptr, lean_mode ());
  ASSERT_TRUE (plugin.wait_ready (1));
  EXPECT_THAT (plugin.ready, ElementsAre ("2"));
  EXPECT_FALSE (plugin.ready_inside_registration);
  // Looked up after the ready report, since in default mode the proxies are not there before it.
  const HalvixPluginDbusConnection *record = plugin.record (2);
  ASSERT_NE (record->method_proxy, nullptr);
  ASSERT_NE (record->property_proxy, nullptr);

  GError *error = nullptr;
  VariantPtr reply (halvix_plugin_dbus_method_call (plugin.get (), 2, "Echo",
                                                    g_variant_new ("(si)", "live", 2), &error));
  // The streamed operand is evaluated only when the assertion fails, so error is not dereferenced
  // after a successful call, when it is still null. That also lets the next call reuse the
  // variable.
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (print (reply.get ()), "('live', 2, objectpath '" + object_path (1) + "')");
  VariantPtr name (halvix_plugin_dbus_get_property (
      plugin.get (), 2, g_variant_new ("(ss)", M, "Name"), &error));
  ASSERT_NE (name, nullptr) << error->message;

  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Changed", nullptr));
  ASSERT_TRUE (emit (service, 1, M, "Changed", "to the live one"));
  // The first signal must be in before id 2 is registered again; otherwise it could no longer be
  // told whether the old record had worked.
  ASSERT_TRUE (plugin.wait_signals (1));

  /* Registered again on another path: a new record, a new report, and the
   * signals of its path only, once. */
  ASSERT_TRUE (plugin.add_now (2, service.bus_name (), 0));
  // The second report in total, the first being the one for object 1.
  ASSERT_TRUE (plugin.wait_ready (2));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Changed", nullptr));
  // The signal from the abandoned path is sent ahead of the other. Had the old subscription
  // survived, its label would stand between the two expected entries.
  ASSERT_TRUE (emit (service, 1, M, "Changed", "old path"));
  ASSERT_TRUE (emit (service, 0, M, "Changed", "new path"));
  settle (service);
  EXPECT_THAT (received (plugin),
               ElementsAre ("2 ('to the live one',)", "2 ('new path',)"));
  // One "up" and no "down": neither the live registration nor the replacement made the plugin
  // report the service again.
  EXPECT_THAT (plugin.reports, ElementsAre ("up"));
}

// The two flags are the two conditions for being served at once. Each case in the table leaves out
// exactly one of them, so a failure shows which condition was ignored.
struct LiveCase {
  const char *what;
  bool        live;
  bool        up_at_registration;
};

void
PrintTo (const LiveCase &c, std::ostream *os)
{
  *os << c.what;
}

const LiveCase kLiveCases[] = {
    {"NotLiveWhileUp", false, true},
    {"LiveWhileAbsent", true, false},
};

class NotServedAtOnce : public ::testing::TestWithParam<LiveCase> {};

/* Without the option, or while the name has no owner, a record waits for
 * the next appearance and its service_up; the ready function never runs. */
TEST_P (NotServedAtOnce, TheNextAppearanceServesTheRecord)
{
  const LiveCase &c = GetParam ();
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin (c.live);
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  // Each case gives the name up once. LiveWhileAbsent does it here, before id 2 is added;
  // NotLiveWhileUp does it after the check that id 2 has no proxy, because a new appearance needs
  // a vanishing first.
  if (!c.up_at_registration)
    {
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (1));
    }

  ASSERT_TRUE (plugin.add_now (2, service.bus_name (), 1));
  // A round trip and a drain give a mistaken live registration time to finish. Without them the
  // null check below could pass just because the proxies were still on their way.
  settle (service);
  EXPECT_EQ (plugin.record (2)->method_proxy, nullptr);

  if (c.up_at_registration)
    {
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (1));
    }
  ASSERT_TRUE (service.acquire_name ());
  // The first of the two was the appearance that served id 1 alone.
  ASSERT_TRUE (plugin.wait_ups (2));
  EXPECT_NE (plugin.record (2)->method_proxy, nullptr);
  // Lets a late ready report arrive before the list is required to be empty.
  settle (service);
  EXPECT_THAT (plugin.ready, IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Cases, NotServedAtOnce, ::testing::ValuesIn (kLiveCases),
                          [] (const auto &p) { return std::string (p.param.what); });

TEST (Live, TheOptionIsChosenBeforeTheFirstRegistrationOnly)
{
  MainContextScope context;
  ModePlugin plugin;
  EXPECT_TRUE (halvix_plugin_dbus_set_live (plugin.get (), TRUE));
  // No service is started for this name, so the watch's first report is a vanishing, which the end
  // of the test waits for.
  ASSERT_TRUE (plugin.add (1, unique_bus_name (), object_path (0)));
  EXPECT_FALSE (halvix_plugin_dbus_set_live (plugin.get (), FALSE));
  ASSERT_TRUE (plugin.wait_downs (1));
}

/* ---- Removing an id ----------------------------------------------------------- */

enum class When {
  Waiting,          /* the watch has not reported yet */
  Absent,           /* the name has no owner */
  Appearing,        /* the name appeared; lean mode: the proxies on their way */
  Present,
  ReadyPending,     /* registered live while up, its ready function still due */
  InsideServiceUp,
  InsideItsSignal,  /* from signal_received for the id itself */
};

struct RemovalCase {
  const char *what;
  When        when;
};

void
PrintTo (const RemovalCase &c, std::ostream *os)
{
  *os << c.what;
}

const RemovalCase kRemovalCases[] = {
    {"Waiting", When::Waiting},
    {"Absent", When::Absent},
    {"Appearing", When::Appearing},
    {"Present", When::Present},
    {"ReadyPending", When::ReadyPending},
    {"InsideServiceUp", When::InsideServiceUp},
    {"InsideItsSignal", When::InsideItsSignal},
};

/* Counts a route's deliveries and its destroy notify. */
struct RouteCount {
  int delivered = 0;
  // Expected to be 1 as soon as the removal returns and still 1 at the end, which shows that the
  // notify runs at once and is not repeated.
  int destroyed = 0;
  static void deliver (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *,
                       gpointer data)
  {
    static_cast<RouteCount *> (data)->delivered++;
  }
  static void destroy (gpointer data) { static_cast<RouteCount *> (data)->destroyed++; }
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

/* Id 1 on object 0 goes, id 2 on object 1 stays. Afterwards nothing of id
 * 1 reaches the plugin (signals, its route, a ready report), its proxies
 * are released at once, and id 2 and the watch carry on. */
TEST_P (Removal, EndsEverythingOfTheIdAndNothingElse)
{
  const When when = GetParam ().when;
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin;
  RouteCount route;
  WeakObject proxy;
  // The callbacks below may run again after the removal, for instance for the later signals; the
  // flag makes remove() act once. It also proves further down that the removal happened at all in
  // the states where a callback does it.
  bool removed = false;
  auto remove = [&] (RecordingPlugin &p) {
    if (removed)
      return;
    removed = true;
    // In a state without proxies, such as Waiting, there is nothing to track, and the later check
    // that the proxy is gone says nothing. Where there is one, it must be noted before the removal
    // drops it.
    if (p.record (1)->method_proxy != nullptr)
      proxy.reset (p.record (1)->method_proxy);
    EXPECT_TRUE (halvix_plugin_dbus_remove_connection (p.get (), 1));
    // Checked inside the helper, so that it also covers removals made from within service_up or a
    // signal callback: the route's data must be released before the call returns there too.
    EXPECT_EQ (route.destroyed, 1);
  };

  // Signals are set up for both ids before a removal inside service_up, so that id 1 has a
  // subscription to lose. The result is not checked, because in some states, such as Waiting or
  // ReadyPending, id 1 is not registered when this runs.
  plugin.on_up = [&] (RecordingPlugin &p) {
    for (int id : {1, 2})
      halvix_plugin_dbus_setup_signal (p.get (), id, "Changed", nullptr);
    if (when == When::InsideServiceUp)
      remove (p);
  };
  plugin.on_signal = [&] (RecordingPlugin &p, int id, GVariant *) {
    if (when == When::InsideItsSignal && id == 1)
      remove (p);
  };

  // For Absent the service starts only after the removal, so that the watch first reports a name
  // without an owner and then an appearance that must serve id 2 alone.
  if (when != When::Absent)
    {
      ASSERT_TRUE (service.start ());
    }
  // The route listens on the other interface, while setup_signal covers the method interface. The
  // removal thus has two separate kinds of subscription to end.
  const auto add_route = [&] {
    ASSERT_NE (halvix_plugin_dbus_add_route (plugin.get (), 1, O, "Changed", RouteCount::deliver,
                                             &route, RouteCount::destroy),
               0u);
  };
  // ReadyPending adds id 1 only once the service is up, since a record added before the appearance
  // gets no ready report.
  if (when != When::ReadyPending)
    {
      ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
      add_route ();
    }
  // Id 2 is registered in every state. It keeps the watch in use when id 1 goes and shows that the
  // neighbour is untouched.
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
  if (when == When::Absent)
    {
      ASSERT_TRUE (plugin.wait_downs (1));
    }
  else if (when == When::Appearing)
    {
      /* The appearance's proxies complete at later iterations in lean mode. */
      ASSERT_TRUE (wait_until ([&] { return plugin->connection != nullptr; }, "the appearance"));
      // Confirms that the removal will hit the intended moment: in lean mode the connection is
      // known but service_up is still to come, while in default mode service_up has already run by
      // the time the wait returns.
      EXPECT_EQ (plugin.ups, lean_mode () ? 0 : 1);
    }
  else if (when != When::Waiting)
    {
      // Present, ReadyPending and the two Inside states come through here. Waiting does not: no
      // main loop wait lies between its registrations and the removal, so the watch has had no
      // chance to report.
      ASSERT_TRUE (plugin.wait_ups (1));
    }
  if (when == When::ReadyPending)
    {
      // The main loop is not run between this registration and the removal below, so the ready
      // report is still due when the id goes.
      ASSERT_TRUE (plugin.add_now (1, service.bus_name (), 0));
      add_route ();
    }

  if (when == When::InsideItsSignal)
    {
      ASSERT_TRUE (emit (service, 0, M, "Changed", "last one"));
      // The signal is on object 0, so on_signal sees id 1 and removes it while that very signal is
      // being delivered.
      ASSERT_TRUE (plugin.wait_signals (1));
    }
  else if (when != When::InsideServiceUp)
    remove (plugin);
  ASSERT_TRUE (removed);
  EXPECT_EQ (plugin.record (1), nullptr);
  EXPECT_FALSE (proxy.alive ());
  // A second removal finds no record. If it returned true, the first one would have left something
  // behind.
  EXPECT_FALSE (halvix_plugin_dbus_remove_connection (plugin.get (), 1));

  if (when == When::Absent)
    {
      ASSERT_TRUE (service.start ());
    }
  // Returns at once where service_up has already run. In Waiting, in Absent and in lean mode's
  // Appearing it waits for the appearance, which must still happen with id 1 gone.
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (plugin.record (2)->method_proxy != nullptr);
  // Four signals go out: two objects times two interfaces. Only the method interface's signal on
  // object 1 has a listener left; the two on object 0 would reach id 1's subscription or its
  // route, and object 1 has no route on the other interface.
  for (unsigned object : {0u, 1u})
    {
      ASSERT_TRUE (emit (service, object, M, "Changed", "after"));
      ASSERT_TRUE (emit (service, object, O, "Changed", "after"));
    }
  // One more than now, because InsideItsSignal starts with one entry already logged. The settle
  // that follows lets any surplus delivery show up as well.
  ASSERT_TRUE (plugin.wait_signals (plugin.signals.size () + 1));
  settle (service);
  std::vector<std::string> after = received (plugin);
  // In this state the log begins with "1 ('last one',)". Once that is dropped, the same single
  // expected entry holds for every state.
  if (when == When::InsideItsSignal)
    after.erase (after.begin ());  /* the signal that removed it */
  EXPECT_THAT (after, ElementsAre ("2 ('after',)"));
  EXPECT_EQ (route.delivered, 0);
  EXPECT_EQ (route.destroyed, 1);
  // In ReadyPending the report that was due must have been dropped with the record. Id 2 was
  // registered before the appearance and gets none.
  EXPECT_THAT (plugin.ready, IsEmpty ());
  EXPECT_EQ (plugin.ups, 1);
}

INSTANTIATE_TEST_SUITE_P (States, Removal, ::testing::ValuesIn (kRemovalCases),
                          [] (const auto &p) { return std::string (p.param.what); });

TEST (Removal, AnAbsentIdIsRefusedAndChangesNothing)
{
  MainContextScope context;
  ModePlugin plugin;
  EXPECT_FALSE (halvix_plugin_dbus_remove_connection (plugin.get (), 1));
  ASSERT_TRUE (plugin.add (1, unique_bus_name (), object_path (0)));
  // The first refusal was with no record at all; this one has a record under another id, which
  // must survive it.
  EXPECT_FALSE (halvix_plugin_dbus_remove_connection (plugin.get (), 2));
  EXPECT_NE (plugin.record (1), nullptr);
  ASSERT_TRUE (plugin.wait_downs (1));
}

/* ---- Signal routes ------------------------------------------------------------ */

/* "<id> <interface>.<signal> <parameters>" for each delivery, in order. */
struct RouteLog {
  std::vector<std::string> seen;
  static void deliver (HalvixPluginDbus *, int id, const gchar *interface_name,
                       const gchar *signal_name, GVariant *parameters, gpointer data)
  {
    // A D-Bus interface name has at least one dot, so the search finds one:
    // "org.halvix.Test.Other" is logged as "Other".
    const char *short_name = std::strrchr (interface_name, '.') + 1;
    static_cast<RouteLog *> (data)->seen.push_back (std::to_string (id) + " " + short_name + "." +
                                                   signal_name + " " + print (parameters));
  }
};

class Routes : public ::testing::Test {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  LivePlugin       plugin;
  RouteLog         log;

  // Id 1 is on object 0 and id 2 on object 1, so a logged id is one more than its object's number.
  // If an assertion fails here, the test body is skipped.
  void SetUp () override
  {
    ASSERT_TRUE (service.start ());
    ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
    ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
    ASSERT_TRUE (plugin.wait_ups (1));
  }
  // Returns the route's number, or 0 if it was refused. A null signal name asks for every signal
  // of the interface. Deliveries of all routes made here go to the one log, which keeps their
  // order across routes.
  guint route (int id, const char *interface, const char *signal)
  {
    return halvix_plugin_dbus_add_route (plugin.get (), id, interface, signal, RouteLog::deliver,
                                         &log, nullptr);
  }
};

TEST_F (Routes, DeliverTheSignalsOfAnyInterfaceOnTheirPathFromTheOwnerOnly)
{
  ASSERT_NE (route (1, O, "Changed"), 0u);
  ASSERT_NE (route (1, M, "Tick"), 0u);
  // Overlaps with the next route on purpose of counting: a Changed on object 1 matches both and
  // must be logged twice, once per route.
  ASSERT_NE (route (2, O, nullptr), 0u);
  ASSERT_NE (route (2, O, "Changed"), 0u);  /* a second route on one signal */

  /* A connection that does not own the name sends the same signals. */
  GError *error = nullptr;
  GDBusConnection *other = stranger_connection (&error);
  ASSERT_NE (other, nullptr) << error->message;
  /* Sent to this process alone too, which no match rule filters. */
  GDBusConnection *mine = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // Eight false signals in total: two destinations, two objects, two interfaces. The cast gives
  // both list elements the same type, without which the list's type could not be deduced.
  for (const char *destination : {g_dbus_connection_get_unique_name (mine), (const char *) nullptr})
    for (unsigned object : {0u, 1u})
      {
        EXPECT_TRUE (g_dbus_connection_emit_signal (other, destination,
                                                    object_path (object).c_str (), O, "Changed",
                                                    g_variant_new ("(ss)", "spoofed", ""), &error));
        EXPECT_TRUE (g_dbus_connection_emit_signal (other, destination,
                                                    object_path (object).c_str (), M, "Tick",
                                                    g_variant_new ("(u)", 666), &error));
      }
  // Released only after the loop, because the unique name used as a destination belongs to this
  // connection.
  g_object_unref (mine);
  /* The bus routed them before it answers this. */
  VariantPtr bus_id (g_dbus_connection_call_sync (other, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ASSERT_NE (bus_id, nullptr) << error->message;

  // The bus has handled the false signals by now, so they are ahead of these in this process's
  // queue, and one settle() covers both. Any that got through would show as 'spoofed' or 666 in
  // the log.
  ASSERT_TRUE (service.emit (object_path (0), O, "Changed", g_variant_new ("(ss)", "a", "b")));
  ASSERT_TRUE (service.emit (object_path (0), M, "Changed", g_variant_new ("(ss)", "no", "route")));
  ASSERT_TRUE (service.emit_counted (object_path (0), M, "Tick", 1));
  ASSERT_TRUE (service.emit (object_path (1), O, "Changed", g_variant_new ("(ss)", "c", "d")));
  ASSERT_TRUE (service.emit_counted (object_path (2), M, "Tick", 1));  /* no id there */
  settle (service);
  g_dbus_connection_close_sync (other, nullptr, nullptr);
  g_object_unref (other);
  // emit_counted numbers its signals from 0, hence uint32 0. The method interface's Changed on
  // object 0 is missing because only Tick has a route there.
  EXPECT_THAT (log.seen, ElementsAre ("1 Other.Changed ('a', 'b')", "1 Methods.Tick (uint32 0,)",
                                      "2 Other.Changed ('c', 'd')", "2 Other.Changed ('c', 'd')"));
}

TEST_F (Routes, SurviveAVanishingAndEndWhenRemovedEvenFromInsideThemselves)
{
  // Lives on the test's stack, so the destroy notify merely counts. That keeps the callback's
  // pointer valid when the route is removed from inside its own run.
  struct Self {
    HalvixPluginDbus *plugin = nullptr;
    guint             number = 0;
    guint             next = 0;  /* a route after it on the same signal */
    int               runs = 0;
    int               destroyed = 0;
  } self;
  self.plugin = plugin.get ();
  self.number = halvix_plugin_dbus_add_route (
      plugin.get (), 1, O, "Changed",
      [] (HalvixPluginDbus *p, int, const gchar *, const gchar *, GVariant *, gpointer data) {
        auto *s = static_cast<Self *> (data);
        // The first run only counts, so that there is a delivery before the vanishing. The second
        // run, after the reappearance, removes the later route first and then the one that is
        // running.
        if (++s->runs == 2)
          {
            EXPECT_TRUE (halvix_plugin_dbus_remove_route (p, s->next));
            EXPECT_TRUE (halvix_plugin_dbus_remove_route (p, s->number));
          }
      },
      &self, [] (gpointer data) { static_cast<Self *> (data)->destroyed++; });
  ASSERT_NE (self.number, 0u);
  // Added second so that it comes after the removing route in a delivery. It must still be skipped
  // when it is removed halfway through that delivery.
  self.next = route (1, O, "Changed");
  ASSERT_NE (self.next, 0u);

  ASSERT_TRUE (service.emit (object_path (0), O, "Changed", g_variant_new ("(ss)", "1", "")));
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (plugin.wait_downs (1));
  ASSERT_TRUE (service.acquire_name ());
  // The routes are not added again here, so whatever they hear from now on shows that they
  // outlived the vanishing.
  ASSERT_TRUE (plugin.wait_ups (2));
  /* Two signals queued together: neither route hears more once the
   * first route ended both, the one after it in the same delivery too. */
  ASSERT_TRUE (service.emit (object_path (0), O, "Changed", g_variant_new ("(ss)", "2", ""), 2));
  settle (service);

  // Three signals were sent: one before the vanishing and two after it. The third finds no route.
  EXPECT_EQ (self.runs, 2);
  EXPECT_EQ (self.destroyed, 1);
  EXPECT_FALSE (halvix_plugin_dbus_remove_route (plugin.get (), self.number));
  // The second route heard the first signal only; "2" is missing although the route was still
  // there when that signal's delivery began.
  EXPECT_THAT (log.seen, ElementsAre ("1 Other.Changed ('1', '')"));
}

/* A rule the bus already holds for one route lets through nothing of a
 * later route's own: the later one's rule goes out when it is added, and
 * a rule shared by routes stays until the last of them ends. */
TEST_F (Routes, ALaterRouteWhileUpGetsItsOwnRule)
{
  ASSERT_NE (route (1, O, "Changed"), 0u);
  ASSERT_NE (route (2, O, "Moved"), 0u);
  ASSERT_TRUE (service.emit (object_path (1), O, "Moved", g_variant_new ("(ss)", "m", "")));
  settle (service);
  EXPECT_THAT (log.seen, ElementsAre ("2 Other.Moved ('m', '')"));
}

TEST_F (Routes, RemovingOneOfRoutesSharingARuleKeepsItForTheOthers)
{
  // This route created the shared rule, so removing it is the harder case: the rule must not go
  // with the route that brought it.
  const guint first = route (1, O, "Changed");
  ASSERT_NE (first, 0u);
  ASSERT_NE (route (2, O, "Changed"), 0u);
  ASSERT_TRUE (halvix_plugin_dbus_remove_route (plugin.get (), first));
  // Object 0 has lost its only route, so its signal must vanish although the shared rule still
  // lets it through. Object 1's must arrive. The temporary string lasts until g_variant_new has
  // copied it.
  for (unsigned object : {0u, 1u})
    ASSERT_TRUE (service.emit (object_path (object), O, "Changed",
                               g_variant_new ("(ss)", "after", std::to_string (object).c_str ())));
  settle (service);
  EXPECT_THAT (log.seen, ElementsAre ("2 Other.Changed ('after', '1')"));
}

/* Id 3 shares id 1's path and rule: removing id 1 ends id 1's routes only. */
TEST_F (Routes, RemovingARecordEndsOnlyItsOwnRoutes)
{
  // Placed on object 0 like id 1, so that path, interface and signal are the same and only the id
  // tells their routes apart.
  ASSERT_TRUE (plugin.add_now (3, service.bus_name (), 0));
  ASSERT_TRUE (plugin.wait_ready (1));
  ASSERT_NE (route (1, O, "Changed"), 0u);
  ASSERT_NE (route (3, O, "Changed"), 0u);
  ASSERT_NE (route (3, M, "Tick"), 0u);
  ASSERT_TRUE (halvix_plugin_dbus_remove_connection (plugin.get (), 1));
  ASSERT_TRUE (service.emit (object_path (0), O, "Changed", g_variant_new ("(ss)", "still", "")));
  ASSERT_TRUE (service.emit_counted (object_path (0), M, "Tick", 1));
  settle (service);
  EXPECT_THAT (log.seen,
               ElementsAre ("3 Other.Changed ('still', '')", "3 Methods.Tick (uint32 0,)"));
}

TEST_F (Routes, BadInputAddsNothing)
{
  // Each row breaks one thing and keeps the rest valid, so a refusal can be put down to that one
  // argument.
  const struct {
    int                       id;
    const char               *interface;
    const char               *signal;
    HalvixPluginDbusRouteFunc func;
  } bad[] = {
      {7, O, "Changed", RouteLog::deliver},         /* no record */
      {1, O, "Changed", nullptr},
      {1, nullptr, "Changed", RouteLog::deliver},
      {1, "not an interface", "Changed", RouteLog::deliver},
      {1, O, "not.a.member", RouteLog::deliver},
  };
  for (const auto &b : bad)
    EXPECT_EQ (halvix_plugin_dbus_add_route (plugin.get (), b.id, b.interface, b.signal, b.func,
                                             &log, nullptr),
               0u);
  EXPECT_FALSE (halvix_plugin_dbus_remove_route (plugin.get (), 0));
  // This plugin has no route of its own at this point, so it must refuse the other's number. The
  // last check shows that the refused attempt did not end the other plugin's route.
  ModePlugin other;
  ASSERT_TRUE (other.add (1, service.bus_name (), object_path (0)));
  const guint theirs = halvix_plugin_dbus_add_route (other.get (), 1, O, nullptr,
                                                     RouteLog::deliver, &log, nullptr);
  ASSERT_NE (theirs, 0u);
  EXPECT_FALSE (halvix_plugin_dbus_remove_route (plugin.get (), theirs));
  EXPECT_TRUE (halvix_plugin_dbus_remove_route (other.get (), theirs));
}

/* The bus's count of this process's rules; its answer also means every
 * rule sent before it was handled. */
guint
rules_held ()
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  VariantPtr stats (g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
      "GetConnectionStats", g_variant_new ("(s)", g_dbus_connection_get_unique_name (bus)),
      G_VARIANT_TYPE ("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  g_object_unref (bus);
  // Stays 0 if the call fails or the entry is missing, since a failed lookup leaves it as it was.
  // The caller takes 0 at service_up as a sign that the bus gives no statistics.
  guint32 rules = 0;
  if (stats != nullptr)
    {
      VariantPtr dict (g_variant_get_child_value (stats.get (), 0));
      g_variant_lookup (dict.get (), "MatchRules", "u", &rules);
    }
  return rules;
}

TEST_F (Routes, ShareOneMatchRulePerInterfaceAndSignalWhateverThePaths)
{
  settle (service);
  const guint at_up = rules_held ();
  ASSERT_NE (at_up, 0u) << "the bus gives no statistics";
  // Twenty more records, ids 3 to 22, spread over three objects: id 3 goes to object 0, id 4 to
  // object 1, id 5 to object 2, and so on.
  for (int id = 3; id < 23; id++)
    ASSERT_TRUE (plugin.add_now (id, service.bus_name (), static_cast<unsigned> (id % 3)));
  ASSERT_TRUE (plugin.wait_ready (20));
  settle (service);
  // Taken after the last ready report and a settle, so that rules belonging to the new proxies are
  // in the baseline and are not mistaken for the routes' rules.
  const guint before = rules_held ();
  /* Lean live registrations add no rule; default ones those of their
   * paths' proxies, as at an appearance. */
  if (lean_mode ())
    {
      EXPECT_EQ (before, at_up);
    }
  else
    {
      EXPECT_GT (before, at_up);
    }

  std::vector<guint> routes;
  for (int id = 1; id < 23; id++)
    {
      routes.push_back (route (id, O, "Changed"));
      routes.push_back (route (id, M, "Changed"));  /* carried by the proxies' rules */
    }
  // Twenty-two ids with two routes each make 44 routes, yet the count rises by one: the routes on
  // the other interface share a single rule, and those on the method interface need none of their
  // own.
  EXPECT_EQ (rules_held (), before + 1);
  for (guint number : routes)
    EXPECT_TRUE (halvix_plugin_dbus_remove_route (plugin.get (), number));
  // The shared rule goes only with the last of its routes. A missed release or a rule added twice
  // would leave the count off the baseline.
  EXPECT_EQ (rules_held (), before);
}

/* ---- A route's readiness ------------------------------------------------------- */

struct ReadyCase {
  const char *what;
  const char *interface;   /* O: a rule of its own; M: the proxies' or lean mode's */
  bool        while_down;  /* added while the name has no owner */
};

void
PrintTo (const ReadyCase &c, std::ostream *os)
{
  *os << c.what;
}

const ReadyCase kReadyCases[] = {
    {"OwnRule", O, false},
    {"MethodInterface", M, false},
    {"AddedWhileDown", O, true},
};

// Takes the parameter from the bare interface class because Routes already derives from Test;
// TestWithParam would bring in a second Test base.
class RouteReady : public Routes, public ::testing::WithParamInterface<ReadyCase> {};

/* Lets a stopped bus go on whatever the test's outcome. */
struct BusStop {
  pid_t pid = 0;
  bool stop (pid_t bus) { pid = bus; return kill (pid, SIGSTOP) == 0; }
  // A pid of 0 means that there is nothing to resume. The guard matters, because kill with pid 0
  // signals the caller's own process group. The exchange clears the pid, so the destructor does
  // not signal again after an explicit resume.
  bool resume () { return pid == 0 || kill (std::exchange (pid, 0), SIGCONT) == 0; }
  // Also runs when an assertion leaves the test early. A bus left stopped would answer nobody,
  // including the fixture's teardown.
  ~BusStop () { resume (); }
};

/* The ready function runs once the bus has the route's rule: never while
 * the bus is stopped (no answer can come), never inside the call, and
 * after service_up for a route added while the name had no owner. A
 * signal the service then sends at the request of another connection,
 * which nothing orders after this process's rule, arrives. */
TEST_P (RouteReady, RunsOnceTheBusHasTheRuleAndASignalSentThenArrives)
{
  const ReadyCase &c = GetParam ();
  if (c.while_down)
    {
      // With the name gone first, the route is added without an owner and its rule can only be
      // completed by the next appearance.
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (1));
    }
  struct Ready {
    RecordingPlugin *plugin;
    std::vector<int> ups_at_run;
    int              destroyed = 0;
  } ready{&plugin, {}};
  BusStop bus;
  if (!c.while_down)
    {
      // Stopped before the route is added, so the bus cannot have answered for the rule and a
      // ready function that runs now runs too early.
      ASSERT_TRUE (bus.stop (system_bus ().pid ()));
    }
  const bool method = c.interface == M;
  const guint number = route (1, c.interface, method ? "Tick" : "Changed");
  ASSERT_NE (number, 0u);
  ASSERT_TRUE (halvix_plugin_dbus_route_when_ready (
      plugin.get (), number,
      [] (HalvixPluginDbus *, guint, const GError *error, gpointer data) {
        EXPECT_EQ (error, nullptr);
        auto *r = static_cast<Ready *> (data);
        // Notes how many times service_up had run by then, so one number shows both that the
        // function ran and that it came after service_up.
        r->ups_at_run.push_back (r->plugin->ups);
      },
      &ready, [] (gpointer data) { static_cast<Ready *> (data)->destroyed++; }));
  EXPECT_THAT (ready.ups_at_run, IsEmpty ());
  drain_main_context ();
  // The first check rules out a run inside the call, this one a run from the next iterations while
  // the bus is stopped or the name has no owner.
  EXPECT_THAT (ready.ups_at_run, IsEmpty ());
  if (c.while_down)
    {
      ASSERT_TRUE (service.acquire_name ());
    }
  else
    {
      ASSERT_TRUE (bus.resume ());
    }
  // Waits for the destroy notify and not for the run, so that the function's data is known to be
  // released. A notify without a run would leave the list empty and fail the next check.
  ASSERT_TRUE (wait_until ([&] { return ready.destroyed == 1; }, "the route's ready function"));
  // For a route added while down, the fixture's appearance was the first and the reacquired name
  // gives the second; 1 here would mean that the function ran before service_up.
  EXPECT_THAT (ready.ups_at_run, ElementsAre (c.while_down ? 2 : 1));

  GError *error = nullptr;
  GDBusConnection *other = stranger_connection (&error);
  ASSERT_NE (other, nullptr) << error->message;
  VariantPtr reply (g_dbus_connection_call_sync (
      other, service.bus_name ().c_str (), kControlPath, kControlInterface, "Emit",
      g_variant_new ("(ossvu)", object_path (0).c_str (), c.interface,
                     method ? "Tick" : "Changed",
                     method ? g_variant_new ("(u)", 7) : g_variant_new ("(ss)", "now", ""), 1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  g_object_unref (other);
  ASSERT_NE (reply, nullptr) << error->message;
  // The reply above went to the other connection and proves nothing about what has reached this
  // one, hence the extra round trip.
  settle (service);
  EXPECT_THAT (log.seen, ElementsAre (method ? "1 Methods.Tick (uint32 7,)" : "1 Other.Changed ('now', '')"));
}

TEST_F (Routes, WhenReadyRefusesWhatIsNoRoute)
{
  const auto func = [] (HalvixPluginDbus *, guint, const GError *, gpointer) {};
  int destroyed = 0;
  const auto destroy = [] (gpointer data) { (*static_cast<int *> (data))++; };
  const guint number = route (1, O, "Changed");
  ASSERT_TRUE (halvix_plugin_dbus_remove_route (plugin.get (), number));
  // Zero, a route already removed, and a number not given out yet.
  for (guint bad : {0u, number, number + 1000})
    EXPECT_FALSE (halvix_plugin_dbus_route_when_ready (plugin.get (), bad, func, &destroyed, destroy));
  EXPECT_FALSE (halvix_plugin_dbus_route_when_ready (plugin.get (), route (1, O, "Changed"), nullptr,
                                                     &destroyed, destroy));
  // A refused call leaves the data with the caller: four refusals, no notify.
  EXPECT_EQ (destroyed, 0);
  /* A route that ends first drops its ready function unrun. */
  const guint ending = route (1, O, nullptr);
  ASSERT_TRUE (halvix_plugin_dbus_route_when_ready (
      plugin.get (), ending, [] (HalvixPluginDbus *, guint, const GError *, gpointer) {
        ADD_FAILURE () << "ran for a route that ended";
      },
      &destroyed, destroy));
  // Removed before the main loop runs again, so the ready function cannot have been called. Its
  // data must be released during this call.
  ASSERT_TRUE (halvix_plugin_dbus_remove_route (plugin.get (), ending));
  EXPECT_EQ (destroyed, 1);
  // Gives a ready function that was still queued the chance to run and report the failure.
  settle (service);
}

INSTANTIATE_TEST_SUITE_P (Cases, RouteReady, ::testing::ValuesIn (kReadyCases),
                          [] (const auto &p) { return std::string (p.param.what); });

/* ---- Asynchronous calls --------------------------------------------------------- */

enum class Interrupt { None, UserCancels, IdRemoved, IdRemovedReplyQueued, IdRegisteredAgain,
                       Vanishing, Deinit };

struct CallCase {
  const char  *what;
  int          id;
  const char  *method;
  Interrupt    interrupt;
  const char  *outcome;  /* the reply printed, or the error's code name */
  // Last and defaulted, so that a row names it only when it differs, as ParametersNotATuple does.
  bool         tuple = true;  /* false: a string for parameters */
};

void
PrintTo (const CallCase &c, std::ostream *os)
{
  *os << c.what;
}

// Outcomes are compared as text: a printed reply, a remote error's name, or a code such as
// CANCELLED. IdRemovedWithTheReplyQueued expects CANCELLED although a good reply has arrived,
// because the record's end outranks a reply not yet handed over.
const CallCase kCallCases[] = {
    {"Reply", 1, "Echo", Interrupt::None, "('async', 7, objectpath '/org/halvix/Test/Object0')"},
    {"ServiceError", 1, "Fail", Interrupt::None, "org.halvix.Test.Error.Failed"},
    {"NoRecord", 9, "Echo", Interrupt::None, "NOT_FOUND"},
    {"BadMethodName", 1, "no-such.name", Interrupt::None, "INVALID_ARGUMENT"},
    {"ParametersNotATuple", 1, "Echo", Interrupt::None, "INVALID_ARGUMENT", false},
    {"UserCancels", 1, "Slow", Interrupt::UserCancels, "CANCELLED"},
    {"IdRemoved", 1, "Slow", Interrupt::IdRemoved, "CANCELLED"},
    {"IdRemovedWithTheReplyQueued", 1, "Echo", Interrupt::IdRemovedReplyQueued, "CANCELLED"},
    {"IdRegisteredAgain", 1, "Slow", Interrupt::IdRegisteredAgain, "CANCELLED"},
    {"Vanishing", 1, "Slow", Interrupt::Vanishing, "CANCELLED"},
    {"Deinit", 1, "Slow", Interrupt::Deinit, "CANCELLED"},
};

class AsyncCall : public ::testing::TestWithParam<CallCase> {};

struct Outcome {
  HalvixPluginDbus *plugin = nullptr;
  // True until the asynchronous call has returned. A callback that still finds it true was run
  // from inside that call.
  bool              calling = true;
  int               runs = 0;
  bool              inside_call = false;
  std::string       text;
};

void
on_call_done (GObject *, GAsyncResult *result, gpointer data)
{
  auto *outcome = static_cast<Outcome *> (data);
  outcome->runs++;
  // Latched, so that a second run from the main loop cannot clear what a first one inside the call
  // recorded.
  outcome->inside_call |= outcome->calling;
  GError *error = nullptr;
  /* The plugin may be gone: finish only compares it. */
  VariantPtr reply (halvix_plugin_dbus_method_call_finish (outcome->plugin, result, &error));
  if (reply != nullptr)
    outcome->text = print (reply.get ());
  else if (g_dbus_error_is_remote_error (error))
    {
      gchar *remote = g_dbus_error_get_remote_error (error);
      outcome->text = remote;
      g_free (remote);
    }
  else
    {
      auto *codes = static_cast<GEnumClass *> (g_type_class_ref (G_TYPE_IO_ERROR_ENUM));
      // Cuts the common prefix from the enum name: G_IO_ERROR_NOT_FOUND becomes NOT_FOUND, the
      // form used in the case table.
      outcome->text = g_enum_get_value (codes, error->code)->value_name + strlen ("G_IO_ERROR_");
      g_type_class_unref (codes);
    }
  if (error != nullptr)
    g_error_free (error);
}

TEST_P (AsyncCall, EndsOnceWithItsOutcomeNeverInsideTheCall)
{
  const CallCase &c = GetParam ();
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin;
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  Outcome outcome;
  outcome.plugin = plugin.get ();
  // Passed in every case but cancelled in one, so the other cancellations must come from the
  // plugin itself.
  GCancellable *cancellable = g_cancellable_new ();
  GVariant *args = !c.tuple                           ? g_variant_new_string ("async")
                   : g_strcmp0 (c.method, "Slow") == 0 ? g_variant_new ("(u)", 60000)
                   : g_strcmp0 (c.method, "Fail") == 0 ? g_variant_new ("(s)", "no")
                                                       : g_variant_new ("(si)", "async", 7);
  halvix_plugin_dbus_method_call_async (plugin.get (), c.id, c.method, args, cancellable,
                                        on_call_done, &outcome);
  outcome.calling = false;
  switch (c.interrupt)
    {
    case Interrupt::None: break;
    case Interrupt::UserCancels: g_cancellable_cancel (cancellable); break;
    case Interrupt::IdRemovedReplyQueued:
      /* The reply came before this answer; it waits in the main context. */
      ASSERT_TRUE (service.ping ());
      [[fallthrough]];
    case Interrupt::IdRemoved:
      EXPECT_TRUE (halvix_plugin_dbus_remove_connection (plugin.get (), 1));
      break;
    case Interrupt::IdRegisteredAgain:
      // Registered on object 1 this time. Replacing the record must end the old record's call, not
      // carry it over to the new path.
      ASSERT_TRUE (plugin.add_now (1, service.bus_name (), 1));
      break;
    // The plugin learns of the vanishing only while the wait below runs the main loop, so the
    // cancellation comes from there.
    case Interrupt::Vanishing: ASSERT_TRUE (service.release_name ()); break;
    case Interrupt::Deinit: plugin.destroy (); break;
    }
  ASSERT_TRUE (wait_until ([&] { return outcome.runs > 0; }, "the call's outcome"));
  // Leaves time for a second callback, for instance from a reply that arrives after the
  // cancellation, before the run count is checked.
  settle (service);
  EXPECT_EQ (outcome.runs, 1);
  EXPECT_FALSE (outcome.inside_call);
  EXPECT_EQ (outcome.text, c.outcome);
  g_object_unref (cancellable);
}

INSTANTIATE_TEST_SUITE_P (Cases, AsyncCall, ::testing::ValuesIn (kCallCases),
                          [] (const auto &p) { return std::string (p.param.what); });

/* The call's state is gone once its callback ran: a later cancellation
 * of the caller's cancellable must not reach it. */
TEST (AsyncCallEnded, CancellingTheCallersCancellableAfterwardsChangesNothing)
{
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin;
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  Outcome outcome;
  outcome.plugin = plugin.get ();
  GCancellable *cancellable = g_cancellable_new ();
  halvix_plugin_dbus_method_call_async (plugin.get (), 1, "Echo", g_variant_new ("(si)", "a", 1),
                                        cancellable, on_call_done, &outcome);
  outcome.calling = false;
  ASSERT_TRUE (wait_until ([&] { return outcome.runs > 0; }, "the call's outcome"));
  // Cancelling calls the handlers still connected before it returns, so a leftover handler would
  // act on the ended call right here. The settle after it catches one that only queues something.
  g_cancellable_cancel (cancellable);
  settle (service);
  g_object_unref (cancellable);
  EXPECT_EQ (outcome.runs, 1);
  EXPECT_EQ (outcome.text, "('a', 1, objectpath '" + object_path (0) + "')");
}

TEST (AsyncCallEnded, FinishRefusesAnotherPluginsResult)
{
  MainContextScope context;
  ServiceProcess service;
  LivePlugin plugin;
  ModePlugin other;
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  // Same id, bus name and path as the first plugin's record, so the only thing that marks the
  // result as foreign is the plugin that started the call.
  ASSERT_TRUE (other.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  struct Finished {
    HalvixPluginDbus *mine = nullptr, *theirs = nullptr;
    int               runs = 0;
    std::string       theirs_got, mine_got;
  } finished;
  finished.mine = plugin.get ();
  finished.theirs = other.get ();
  halvix_plugin_dbus_method_call_async (
      plugin.get (), 1, "Echo", g_variant_new ("(si)", "b", 2), nullptr,
      [] (GObject *, GAsyncResult *result, gpointer data) {
        auto *f = static_cast<Finished *> (data);
        f->runs++;
        GError *error = nullptr;
        VariantPtr wrong (halvix_plugin_dbus_method_call_finish (f->theirs, result, &error));
        f->theirs_got = wrong != nullptr ? print (wrong.get ())
                        : g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)
                            ? "INVALID_ARGUMENT"
                            : error->message;
        // The second finish needs a null error to write to, as GLib requires.
        g_clear_error (&error);
        // Had the wrong plugin been given the reply, finishing again would ask for an outcome
        // already handed out. Returning leaves mine_got empty, which fails the last check.
        if (wrong != nullptr)
          return;  /* the outcome is taken */
        // A refused finish must leave the result whole, so that the plugin that made the call can
        // still collect its reply.
        VariantPtr right (halvix_plugin_dbus_method_call_finish (f->mine, result, &error));
        f->mine_got = right != nullptr ? print (right.get ()) : error->message;
        g_clear_error (&error);
      },
      &finished);
  ASSERT_TRUE (wait_until ([&] { return finished.runs > 0; }, "the call's outcome"));
  EXPECT_EQ (finished.theirs_got, "INVALID_ARGUMENT");
  EXPECT_EQ (finished.mine_got, "('b', 2, objectpath '" + object_path (0) + "')");
}

}  // namespace
