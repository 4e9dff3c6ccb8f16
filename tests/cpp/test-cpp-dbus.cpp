/* The C++ layer on a private bus: signal and property routes, typed and
 * asynchronous calls, the lifetimes of calls and routes across vanishings
 * and destruction, escaping exceptions, main contexts, and waking a
 * bus-activated service that exits when idle. Built with and without
 * exceptions and RTTI, and run in both proxy modes.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "../dbus/proxy-mode.h"

#include <halvix.hpp>

#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace halvix::test;

// Runs a halvix::DbusPlugin against real service processes and compares what handlers, replies and
// errors deliver with fixed expectations. In the usual order, make() creates the plugin, routes
// are added, watch_service() starts the test service and waits for it to appear, and the test then
// emits signals or makes calls. Handlers append to fixture members or locals, which change only
// when the fixture's main context is iterated, so a wait_until() or settle() stands between an
// action and its check. Tests on the activatable services skip watch_service() and start their
// service through the bus instead.
HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* The activatable services (halvix-idle-service): Idle exits 1 s after its
 * last call, Sticky stays for minutes. */
constexpr char kIdleName[] = "org.halvix.Test.Idle";
constexpr char kStickyName[] = "org.halvix.Test.Sticky";
constexpr char kIdlePath[] = "/org/halvix/Test/Idle";
constexpr char kIdleInterface[] = "org.halvix.Test.Idle";

/* Makes both activatable on the test bus once it runs. */
class ActivatableServices : public ::testing::Environment {
 public:
  // Runs once before the tests. A name that cannot be added is recorded as a non-fatal failure, so
  // the loop still tries the other one. The idle times are passed as text because they become
  // command line arguments: 1000 ms for Idle and 120000 ms, two minutes, for Sticky.
  void SetUp () override
  {
    for (const auto &[name, idle_ms] : {std::pair{kIdleName, "1000"}, std::pair{kStickyName, "120000"}})
      {
        // The array ends in a null pointer because it carries no length of its own.
        const char *const argv[] = {HALVIX_IDLE_SERVICE, "--name", name, "--idle-ms", idle_ms,
                                    nullptr};
        GError *error = nullptr;
        if (!halvix_test_bus_add_service (system_bus ().get (), name, argv, &error))
          {
            ADD_FAILURE () << "Could not make " << name << " activatable: " << error->message;
            g_error_free (error);
          }
      }
  }
};
::testing::Environment *const activatable_services =
    ::testing::AddGlobalTestEnvironment (new ActivatableServices);

using Echoed = std::tuple<std::string, std::int32_t, halvix::ObjectPath>;

/* HALVIX_TEST_SCALE divides load counts in the slow passes. */
unsigned
scaled (unsigned n)
{
  const char *scale = g_getenv ("HALVIX_TEST_SCALE");
  // An unset variable divides by 1, and so does text that atoi() reads as 0 or less. With a scale
  // of 10, scaled (200) is 20. With 500 the integer division gives 0, which the last line raises
  // to 1, so a load loop still runs at least once.
  const unsigned by = scale != nullptr ? static_cast<unsigned> (std::max (1, atoi (scale))) : 1;
  return std::max (1u, n / by);
}

/* A blocking call on GIO's shared system connection, the plugin's: the
 * signals the service sent before its reply are queued once it returns. */
bool
call_service (const char *name, const char *method, GVariant *args)
{
  GError *error = nullptr;
  GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  // Without a connection no call is made, and the error left by g_bus_get_sync() is the one
  // reported below. The null reply type accepts an answer of any shape, since callers ask only
  // whether the call succeeded.
  GVariant *reply = connection == nullptr
                        ? nullptr
                        : g_dbus_connection_call_sync (connection, name, kIdlePath, kIdleInterface,
                                                       method, args, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                                       &error);
  // Gives back the reference that g_bus_get_sync() returned. The shared connection itself lives on
  // for as long as others hold it.
  g_clear_object (&connection);
  if (reply == nullptr)
    {
      ADD_FAILURE () << method << " failed: " << (error != nullptr ? error->message : "?");
      g_clear_error (&error);
      return false;
    }
  g_variant_unref (reply);
  return true;
}

/* A halvix::DbusPlugin on an evhost producer, counting appearances. */
class CppPlugin : public ::testing::Test {
 protected:
  // The plugin goes first, while its producer and main context still exist. Draining then runs
  // whatever its destruction left queued, and only after that is the producer freed. The context
  // and the service process are members and so outlive this body. For a test that has already
  // reset the plugin, the first step does nothing.
  ~CppPlugin () override
  {
    dbus.reset ();
    drain_main_context ();
    evhost_producer_free (producer);
  }

  // Creates the plugin in the proxy mode of this run. set_lean() has to come before the first
  // watch(), after which the mode can no longer change. The two handlers installed here keep the
  // totals that wait_ups() and wait_downs() compare, so a test that installs its own must keep
  // counting.
  halvix::DbusPlugin<> &make ()
  {
    dbus.emplace (&producer);
    EXPECT_TRUE (dbus->set_lean (lean_mode ()));
    dbus->on_service_up ([this] { ups++; });
    dbus->on_service_down ([this] { downs++; });
    return *dbus;
  }
  /* Ids 1 and 2 on objects 0 and 1 of the test service, which is up. */
  void watch_service ()
  {
    // Called after make(), which must have filled dbus. The ASSERT macros need a function
    // returning void, so a failure here ends this helper and is recorded against the running test.
    ASSERT_TRUE (service.start ());
    ASSERT_TRUE (dbus->watch (1, service.bus_name ().c_str (), object_path (0).c_str (),
                              kMethodInterface, kPropertiesInterface));
    ASSERT_TRUE (dbus->watch (2, service.bus_name ().c_str (), object_path (1).c_str (),
                              kMethodInterface, kPropertiesInterface));
    /* The mode is fixed from here on: lean proxies are made for the
     * owner's unique name. */
    auto late = dbus->set_lean (!lean_mode ());
    ASSERT_FALSE (late);
    EXPECT_TRUE (late.error ().matches (G_IO_ERROR, G_IO_ERROR_FAILED));
    // Two records on one bus name produce a single service_up, so a total of 1 covers both ids.
    ASSERT_TRUE (wait_ups (1));
    // A proxy made for a unique name is bound to one owner of the service, while one made for the
    // well-known name follows the name. The record's proxy shows which mode is really in effect.
    EXPECT_EQ (g_dbus_proxy_get_name (dbus->record (1)->method_proxy),
               lean_mode () ? name_owner (service.bus_name ()) : service.bus_name ());
  }
  // The argument is a total since the plugin was made, not a number of further appearances. A loop
  // over rounds therefore passes a growing value, such as 2 for the first reappearance.
  bool wait_ups (int n) { return wait_until ([&] { return ups >= n; }, "service_up"); }
  bool wait_downs (int n) { return wait_until ([&] { return downs >= n; }, "service_down"); }
  /* Every signal the test service sent before this returns is handled. */
  void settle ()
  {
    // The order matters: draining before the round trip could miss signals still on their way.
    // Tests also use this to show that nothing more arrives, because a duplicate or a wrongly
    // delivered signal would have been handled by the time it returns.
    ASSERT_TRUE (service.ping ());
    drain_main_context ();
  }
  bool emit (unsigned object, const char *interface, const char *signal, GVariant *args,
             guint count = 1)
  {
    // The object index starts at 0 while the watched ids start at 1, so a signal on object 0
    // reaches the routes of id 1. A count above 1 sends the same arguments repeatedly.
    return service.emit (object_path (object), interface, signal, args, count);
  }

  // Declaration order matters here. The context is constructed first, so it is the thread's
  // default context when the producer and the plugin are made, and it is destroyed last.
  MainContextScope                    context;
  ServiceProcess                      service;
  EvhostProducer                     *producer = evhost_producer_new ();
  // Optional, so that a test can destroy the plugin at a chosen moment and then look at what is
  // left, and so that a test with a plugin of its own can leave it empty.
  std::optional<halvix::DbusPlugin<>> dbus;
  int                                 ups = 0;
  int                                 downs = 0;
  std::vector<std::string>            seen;
};

// The C hook is a plain function pointer, so its lambda cannot capture anything and reaches the
// test's local vector through this pointer instead. The test sets it before signals can arrive and
// clears it at the end.
std::vector<std::string> *c_filter_seen = nullptr;

struct TickCounter {
  std::vector<std::uint32_t> ticks;
  void tick (std::uint32_t n) { ticks.push_back (n); }
};

/* ---- Routes ------------------------------------------------------------------ */

TEST_F (CppPlugin, SeveralRoutesDeliverEachSignalOnceBesideTheCFilter)
{
  make ();
  // The handler's parameter types state the shape the route expects, here two strings. The routes
  // for Changed use different C++ string types for the same D-Bus type, and all of them have to
  // fit.
  ASSERT_TRUE (dbus->on_signal (1, "Changed", [this] (const char *key, std::string_view value) {
    seen.push_back ("1 Changed " + std::string (key) + "=" + std::string (value));
  }));
  ASSERT_TRUE (dbus->on_signal (1, "Tick", [this] (std::uint32_t n) {
    seen.push_back ("1 Tick " + std::to_string (n));
  }));
  ASSERT_TRUE (dbus->on_signal (2, "Changed", [this] (std::string key, const std::string &value) {
    seen.push_back ("2 Changed " + key + "=" + value);
  }));
  TickCounter counter; /* a member function as a handler */
  ASSERT_TRUE (dbus->on_signal (2, "Tick", halvix::member<&TickCounter::tick> (&counter)));
  std::vector<std::string> c_seen;
  c_filter_seen = &c_seen;
  // Installed on the plugin's C structure, beside the C++ routes. Both must see a signal that both
  // asked for, without taking it from each other.
  dbus->c ()->signal_received = [] (HalvixPluginDbus *, int id, GVariant *parameters) {
    c_filter_seen->push_back (std::to_string (id) + " " + print (parameters));
  };
  watch_service ();
  // Connects the C hook to Tick of id 1 alone. That is why c_seen below holds neither a Changed
  // signal nor the Tick of id 2.
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (dbus->c (), 1, "Tick", nullptr));
  /* Another run of service_up must not connect the routes twice. */
  halvix_plugin_dbus_service_up (dbus->c ());

  // Three identical signals must give three entries. Connecting the routes twice would show as
  // six.
  ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(ss)", "a", "1"), 3));
  // emit_counted() numbers its signals from 0 within one call, so this sends 0 and 1, and the
  // later call for the other object starts at 0 again.
  ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 2));
  ASSERT_TRUE (emit (1, kMethodInterface, "Changed", g_variant_new ("(ss)", "b", "2")));
  // Same object and same signal name but another interface: no route may run, and it must not
  // count as a mismatch either.
  ASSERT_TRUE (emit (0, kOtherInterface, "Changed", g_variant_new ("(ss)", "other", "x")));
  ASSERT_TRUE (service.emit_counted (object_path (1), kMethodInterface, "Tick", 1));
  settle ();

  // Sorted so that the comparison depends on what was delivered and how often, not on how the
  // routes' deliveries were interleaved.
  std::sort (seen.begin (), seen.end ());
  EXPECT_EQ (seen, (std::vector<std::string>{"1 Changed a=1", "1 Changed a=1", "1 Changed a=1",
                                             "1 Tick 0", "1 Tick 1", "2 Changed b=2"}));
  EXPECT_EQ (c_seen, (std::vector<std::string>{"1 (uint32 0,)", "1 (uint32 1,)"}));
  EXPECT_EQ (counter.ticks, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ (dbus->mismatches (), 0u);
  // c_seen is a local, so the global pointer must not keep its address after the test.
  c_filter_seen = nullptr;
}

TEST_F (CppPlugin, RoutesAreRenewedOnEveryAppearanceAndDeliverOnce)
{
  make ();
  unsigned changed = 0, ticks = 0, names = 0;
  std::string last_changed, last_name;
  // Holds references, so the handlers and the loop below work on the same variables while each
  // lambda captures a single pointer.
  struct Counters {
    unsigned    &changed, &ticks, &names;
    std::string &last_changed, &last_name;
  } counters{changed, ticks, names, last_changed, last_name};
  Counters *c = &counters;
  ASSERT_TRUE (dbus->on_signal (1, "Changed", [c] (const char *, const char *value) {
    c->changed++;
    c->last_changed = value;
  }));
  ASSERT_TRUE (dbus->on_property_changed (2, "Name", [c] (std::string_view name) {
    c->names++;
    // A string_view does not own its text, so the value is copied to be compared after the handler
    // has returned.
    c->last_name = std::string (name);
  }));
  watch_service ();
  /* Added while the service is up: connected at once. */
  ASSERT_TRUE (dbus->on_signal (1, "Tick", [c] (std::uint32_t) { c->ticks++; }));

  const unsigned cycles = scaled (200);
  // Runs cycles + 1 rounds. Round 0 uses the appearance that watch_service() waited for, and each
  // later round first takes the service down and up again.
  for (unsigned i = 0; i <= cycles; i++)
    {
      SCOPED_TRACE (i);
      if (i > 0)
        {
          ASSERT_TRUE (service.release_name ());
          // The vanishing must be handled before the name is taken again, so that the plugin
          // passes through a full down and up. In round 1 the totals awaited are 1 down and 2 ups.
          ASSERT_TRUE (wait_downs (static_cast<int> (i)));
          ASSERT_TRUE (service.acquire_name ());
          ASSERT_TRUE (wait_ups (static_cast<int> (i) + 1));
        }
      const std::string label = "v" + std::to_string (i);
      gchar *change = g_strdup_printf ("{'Name': <'%s'>}", label.c_str ());
      ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(ss)", "k", label.c_str ())));
      ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 1));
      ASSERT_TRUE (emit (1, kPropertiesInterface, "PropertiesChanged",
                         properties_changed (kMethodInterface, change)));
      g_free (change);
      // After round i each counter should stand at i + 1, so "greater than i" waits for this
      // round's three signals. It would also accept duplicates. The exact totals after the loop
      // rule those out.
      ASSERT_TRUE (wait_until ([&] { return changed > i && ticks > i && names > i; }, "signals"));
      // The label differs in each round, so this proves that the value just handled belongs to
      // this round and is not left over from an earlier one.
      ASSERT_EQ (last_changed, label);
      ASSERT_EQ (last_name, label);
    }
  // Brings in any late duplicate before the exact comparison. With 200 cycles each counter must be
  // exactly 201.
  settle ();
  EXPECT_EQ (changed, cycles + 1);
  EXPECT_EQ (ticks, cycles + 1);
  EXPECT_EQ (names, cycles + 1);
}

TEST_F (CppPlugin, PropertyRoutesSeeValuesOfTheMethodInterfaceOnly)
{
  make ();
  ASSERT_TRUE (dbus->on_property_changed (1, "Name", [this] (const char *name) {
    seen.push_back (std::string ("Name ") + name);
  }));
  ASSERT_TRUE (dbus->on_property_changed (1, "Calls", [this] (std::uint32_t calls) {
    seen.push_back ("Calls " + std::to_string (calls));
  }));
  watch_service ();

  // One PropertiesChanged signal carrying two properties runs two routes, each with its own value.
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{'Name': <'n1'>, 'Calls': <uint32 5>}")));
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kOtherInterface, "{'Name': <'other interface'>}")));
  // Name is only listed as invalidated here and comes without a value, so there is nothing to hand
  // to a handler and the route stays silent.
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{}", "['Name']")));
  // Object 1 belongs to id 2, which has no property routes in this test. Its change must not reach
  // the route of id 1.
  ASSERT_TRUE (emit (1, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{'Name': <'other object'>}")));
  settle ();
  // Sorted because the order in which one signal's properties reach their routes is not part of
  // what is tested.
  std::sort (seen.begin (), seen.end ());
  EXPECT_EQ (seen, (std::vector<std::string>{"Calls 5", "Name n1"}));
}

TEST_F (CppPlugin, ValuesOfAnotherShapeAreDroppedCountedAndReported)
{
  make ();
  ASSERT_TRUE (dbus->on_signal (1, "Changed", [this] (const char *key, const char *) {
    seen.push_back (key);
  }));
  ASSERT_TRUE (dbus->on_property_changed (1, "Calls", [this] (std::uint32_t) {
    seen.push_back ("Calls");
  }));
  watch_service ();
  // One string where the handler takes two. The handler must not run with a missing argument, so
  // the signal is dropped as a whole.
  ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(s)", "one string")));
  settle ();
  EXPECT_EQ (dbus->mismatches (), 1u); /* counted without a hook */

  std::vector<std::string> reported;
  std::vector<std::string> *r = &reported;
  // The hook gets the record's id, the name of the signal or property, and the value that did not
  // fit. For a signal that is the whole argument tuple, for a property the value taken out of its
  // box, as the expected texts below show.
  dbus->on_mismatch ([r] (int id, const char *name, GVariant *value) {
    r->push_back (std::to_string (id) + " " + name + " " + print (value));
  });
  // This one fits, and shows that the earlier mismatch did not disable the route. An empty string
  // is an ordinary value.
  ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(ss)", "fits", "")));
  ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(su)", "k", 1u)));
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{'Calls': <'not a number'>}")));
  settle ();
  EXPECT_EQ (seen, (std::vector<std::string>{"fits"}));
  EXPECT_EQ (reported, (std::vector<std::string>{"1 Changed ('k', uint32 1)",
                                                 "1 Calls 'not a number'"}));
  // The count runs over the plugin's lifetime: one before the hook was installed and two after it.
  // Installing the hook does not reset it.
  EXPECT_EQ (dbus->mismatches (), 3u);
}

/* A signal and a property of one name are different things: neither runs
 * the other's route, nor counts as its mismatch. */
TEST_F (CppPlugin, RoutesOfOneNameStayWithTheirKind)
{
  make ();
  ASSERT_TRUE (dbus->on_property_changed (1, "Name", [this] (const char *name) {
    seen.push_back (std::string ("property Name ") + name);
  }));
  ASSERT_TRUE (dbus->on_signal (1, "Tick", [this] (std::uint32_t n) {
    seen.push_back ("signal Tick " + std::to_string (n));
  }));
  watch_service ();
  // The first payload would fit the handler of the property Name and the second would not. A route
  // looked up by name alone would thus show as an extra entry in the first case and as a mismatch
  // in the second.
  ASSERT_TRUE (emit (0, kMethodInterface, "Name", g_variant_new ("(s)", "a signal")));
  ASSERT_TRUE (emit (0, kMethodInterface, "Name", g_variant_new ("(u)", 1u)));
  // The opposite mix-up: a property named Tick whose value would fit the signal handler.
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{'Tick': <uint32 7>}")));
  ASSERT_TRUE (emit (0, kPropertiesInterface, "PropertiesChanged",
                     properties_changed (kMethodInterface, "{'Name': <'a property'>}")));
  ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 1));
  settle ();
  // Compared unsorted: the property change was sent before the Tick signal, and the handlers must
  // have run in that order.
  EXPECT_EQ (seen, (std::vector<std::string>{"property Name a property", "signal Tick 0"}));
  EXPECT_EQ (dbus->mismatches (), 0u);
}

/* A route added by a handler takes the next signal, not the one being
 * delivered. */
TEST_F (CppPlugin, ARouteAddedInsideAHandlerWaitsForTheNextSignal)
{
  make ();
  int late = 0;
  int *l = &late;
  ASSERT_TRUE (dbus->on_signal (1, "Tick", [this, l] (std::uint32_t n) {
    seen.push_back ("Tick " + std::to_string (n));
    // Restricts the addition to the first run, otherwise each Tick would add a further route. The
    // registration changes the plugin's routes while one of them is being run.
    if (seen.size () == 1)
      {
        EXPECT_TRUE (dbus->on_signal (1, "Tick", [l] (std::uint32_t) { (*l)++; }));
      }
  }));
  watch_service ();
  ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 2));
  settle ();
  EXPECT_EQ (seen, (std::vector<std::string>{"Tick 0", "Tick 1"}));
  // The new route is added while Tick 0 is being delivered and then takes Tick 1, which makes 1.
  // Running it for the current signal as well would give 2.
  EXPECT_EQ (late, 1);
}

TEST_F (CppPlugin, HandlersTakeEveryTypeBorrowedOrOwned)
{
  make ();
  // Sixteen values in GVariant text form, in the order of the handlers' parameters. Numbers
  // without a type keyword, such as -4 and 9, are parsed as int32.
  const char *const args =
      "(true, byte 7, int16 -2, uint16 3, -4, uint32 5, int64 -6, uint64 7, 0.5, "
      "objectpath '/o', signature 'a{sv}', <'boxed'>, ['x', 'y'], [byte 0x61, 0x62], {'k': <uint32 1>}, "
      "(9, 'nine'))";
  // A route with the borrowing parameter types. Its dictionary parameter is a VariantRef, which
  // stands for a boxed value and not for any type, so the signal is dropped for this route. The
  // body is therefore compiled with all these types but does not run here.
  ASSERT_TRUE (dbus->on_signal (
      1, "Many",
      [this] (bool b, std::uint8_t y, std::int16_t n, std::uint16_t q, std::int32_t i,
              std::uint32_t u, std::int64_t x, std::uint64_t t, double d, halvix::ObjectPathView o,
              halvix::SignatureView g, halvix::VariantRef v, halvix::StrvView as, halvix::Bytes ay,
              halvix::VariantRef dict, std::tuple<std::int32_t, std::string> s) {
        (void) dict;
        std::string text = std::to_string (b) + " " + std::to_string (y) + " " +
                           std::to_string (n) + " " + std::to_string (q) + " " +
                           std::to_string (i) + " " + std::to_string (u) + " " +
                           std::to_string (x) + " " + std::to_string (t) + " " +
                           std::to_string (d) + " " + o.value + " " + g.value + " " +
                           v.as<std::string> ().value_or ("?") + " " + as[0] + as[1] + " " +
                           std::string (ay.begin (), ay.end ()) + " " +
                           std::to_string (std::get<0> (s)) + std::get<1> (s);
        seen.push_back (text);
      }));
  /* 'a{sv}' as a VariantRef does not fit: a{sv} is not v. */
  ASSERT_EQ (dbus->mismatches (), 0u);
  // The owning counterpart for the same signal. Its dictionary parameter is a map from string to
  // Variant, which does match a{sv}, so this route runs although the first one dropped the signal.
  ASSERT_TRUE (dbus->on_signal (
      1, "Many",
      [this] (bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
              std::int64_t, std::uint64_t, double, const halvix::ObjectPath &o,
              const halvix::Signature &g, const halvix::Variant &v,
              const std::vector<std::string> &as, const std::vector<std::uint8_t> &ay,
              const std::map<std::string, halvix::Variant> &dict,
              const std::tuple<std::int32_t, std::string> &) {
        seen.push_back ("owned " + o.value + " " + g.value + " " + v.type () + " " +
                        std::to_string (as.size ()) + " " + std::to_string (ay.size ()) + " " +
                        std::to_string (dict.at ("k").as<std::uint32_t> ().value_or (0)));
      }));
  watch_service ();
  ASSERT_TRUE (emit (0, kMethodInterface, "Many", g_variant_new_parsed (args)));
  settle ();
  /* The first route expects v where the signal has a{sv}: dropped. */
  EXPECT_EQ (seen, (std::vector<std::string>{"owned /o a{sv} s 2 2 1"}));
  // Mismatches are counted per route and not per signal: the route that fitted adds nothing, the
  // one that did not adds 1.
  EXPECT_EQ (dbus->mismatches (), 1u);
}

/* ---- Calls ------------------------------------------------------------------- */

/* A method whose one out argument is a 'v' (here Properties.Get, as the
 * plugin's method interface): a Variant reply is what the box holds. */
TEST_F (CppPlugin, AVariantReplyIsTheContentOfAVariantOutArgument)
{
  ASSERT_TRUE (service.start ());
  // A plugin of its own rather than make(), because here the properties interface takes the place
  // of the method interface. It is local, so it is gone before the fixture frees the producer it
  // uses.
  halvix::DbusPlugin<> properties (&producer);
  ASSERT_TRUE (properties.set_lean (lean_mode ()));
  properties.on_service_up ([this] { ups++; });
  // The last argument is null: this record is given no properties interface.
  ASSERT_TRUE (properties.watch (1, service.bus_name ().c_str (), object_path (0).c_str (),
                                 kPropertiesInterface, nullptr));
  ASSERT_TRUE (wait_ups (1));
  auto name = properties.call_sync<halvix::Variant> (1, "Get", kMethodInterface, "Name");
  ASSERT_TRUE (name) << name.error ().message ();
  // The type is that of the content. With one box too many it would be "v".
  EXPECT_STREQ (name->type (), "s");
  EXPECT_EQ (print (name->get ()), "'Object0'");
}

TEST_F (CppPlugin, BlockingCallsGiveTypedRepliesOrErrors)
{
  make ();
  watch_service ();
  // The template arguments are the expected out arguments and the ordinary ones are sent. Echo
  // returns both of its arguments followed by the path of the object that answered, which is
  // object 0 for id 1.
  auto echoed = dbus->call_sync<std::string, std::int32_t, halvix::ObjectPath> (1, "Echo", "hi", 5);
  ASSERT_TRUE (echoed) << echoed.error ().message ();
  EXPECT_EQ (*echoed, (Echoed{"hi", 5, {object_path (0)}}));
  // An empty list of types expects a reply without out arguments.
  EXPECT_TRUE (dbus->call_sync<> (1, "Nothing"));
  auto name = dbus->get_property<std::string> (2, kMethodInterface, "Name");
  EXPECT_EQ (name.value_or ("?"), "Object1");
  /* A Variant reads a property of any type. */
  for (const auto &[property, type] : {std::pair{"Name", "s"}, std::pair{"Calls", "u"}})
    {
      auto any = dbus->get_property<halvix::Variant> (2, kMethodInterface, property);
      ASSERT_TRUE (any) << any.error ().message ();
      EXPECT_STREQ (any->type (), type);
    }

  struct Failure {
    const char        *what;
    halvix::Result<void> result;
    GQuark             domain;
    int                code;
    const char        *message;
  };
  // Turns results of different types into Result<void> so that one table can hold them. A success
  // becomes an empty result and then fails the ASSERT_FALSE in the loop. An error is moved out of
  // the temporary it came in.
  auto void_of = [] (auto &&r) -> halvix::Result<void> {
    if (r)
      return {};
    return r.take_error ();
  };
  // All calls are made while this array is being built, and the loop afterwards only inspects the
  // results. A null message means that domain and code alone are compared. The last entry shows
  // the rule for Variant: it takes one out argument of any type, and Echo has three.
  Failure failures[] = {
      {"reply of another type", void_of (dbus->call_sync<std::string> (1, "Echo", "hi", 5)),
       G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "The reply to Echo has type (sio), not (s)"},
      {"property of another type",
       void_of (dbus->get_property<std::uint32_t> (1, kMethodInterface, "Name")), G_IO_ERROR,
       G_IO_ERROR_INVALID_DATA, "Property Name has type s, not u"},
      {"the service's error", void_of (dbus->call_sync<> (1, "Fail", "boom")), G_IO_ERROR,
       G_IO_ERROR_DBUS_ERROR, nullptr},
      {"an argument that is no D-Bus value",
       void_of (dbus->call_sync<> (1, "Echo", std::string ("\xff"), 1)), G_IO_ERROR,
       G_IO_ERROR_INVALID_ARGUMENT, nullptr},
      {"no record", void_of (dbus->call_sync<> (9, "Nothing")), G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
       nullptr},
      {"bad method name", void_of (dbus->call_sync<> (1, "Not-a-name")), G_IO_ERROR,
       G_IO_ERROR_INVALID_ARGUMENT, nullptr},
      {"a Variant for three out arguments",
       void_of (dbus->call_sync<halvix::Variant> (1, "Echo", "hi", 5)), G_IO_ERROR,
       G_IO_ERROR_INVALID_DATA, "The reply to Echo has type (sio), not (*)"},
  };
  for (const Failure &f : failures)
    {
      SCOPED_TRACE (f.what);
      ASSERT_FALSE (f.result);
      EXPECT_TRUE (f.result.error ().matches (f.domain, f.code)) << f.result.error ().message ();
      if (f.message != nullptr)
        {
          EXPECT_STREQ (f.result.error ().message (), f.message);
        }
    }
  // Index 2 is the entry with the service's own error, so new entries must go after it. The error
  // matched G_IO_ERROR_DBUS_ERROR above, yet the D-Bus error name sent by the service can still be
  // read from it. The returned string belongs to the caller.
  gchar *remote = g_dbus_error_get_remote_error (failures[2].result.error ().get ());
  EXPECT_STREQ (remote, kErrorName);
  g_free (remote);
}

/* ---- Descriptors --------------------------------------------------------- */

/* The read end of a pipe that holds @text, then its end. */
halvix::UnixFd
pipe_holding (const std::string &text)
{
  // The text is written before anyone reads, so it must fit into the pipe's buffer or write()
  // would block. The close-on-exec flag keeps both ends out of programs started meanwhile.
  int ends[2];
  if (!g_unix_open_pipe (ends, FD_CLOEXEC, nullptr))
    return {};
  // Wrapped before the write, so that the read end is closed if the write fails.
  halvix::UnixFd read_end (ends[0]);
  const bool written = write (ends[1], text.data (), text.size ()) == ssize_t (text.size ());
  // Closing the write end is what lets a reader find the end of the text instead of waiting for
  // more.
  close (ends[1]);
  // A short write and a failed one, which returns -1, both differ from the length and give an
  // empty UnixFd.
  return written ? std::move (read_end) : halvix::UnixFd ();
}

bool
is_open (int fd)
{
  // F_GETFD changes nothing and fails for a number that is not open. The kernel reuses numbers, so
  // a check that a descriptor is closed has to follow the close directly.
  return fcntl (fd, F_GETFD) != -1;
}

TEST_F (CppPlugin, UnixFdsTravelBothWaysAloneInArraysAndInStructs)
{
  using halvix::UnixFd;
  make ();
  watch_service ();

  /* Sent: the service reads it; the caller's stays open. */
  UnixFd sent = pipe_holding ("sent");
  // ReadFd answers with the text it read, which proves that the service got a working descriptor
  // for this very pipe.
  auto read_back = dbus->call_sync<std::string> (1, "ReadFd", sent);
  ASSERT_TRUE (read_back) << read_back.error ().message ();
  EXPECT_EQ (*read_back, "sent");
  EXPECT_TRUE (is_open (sent.get ()));

  /* Received: owned by the UnixFd, closed with it. */
  auto received = dbus->call_sync<UnixFd> (1, "OpenPipe", "received");
  ASSERT_TRUE (received) << received.error ().message ();
  ASSERT_TRUE (*received);
  // Moving leaves the source empty, which the next line checks, so one descriptor has one owner
  // and is closed once.
  UnixFd kept = std::move (*received);
  EXPECT_FALSE (*received);
  EXPECT_EQ (read_all (kept.get ()), "received");
  // The number is noted first because kept no longer knows it after reset().
  const int number = kept.get ();
  kept.reset ();
  EXPECT_FALSE (is_open (number));

  /* In structs in an array, both ways: each descriptor back with its name. */
  std::vector<std::tuple<std::string, UnixFd>> named;
  // Each pipe holds the name it is sent with, so descriptors swapped on the way would show as a
  // text that differs from its name.
  for (const char *name : {"first", "second", "third"})
    named.emplace_back (name, pipe_holding (name));
  auto echoed = dbus->call_sync<std::vector<std::tuple<std::string, UnixFd>>> (1, "EchoFds", named);
  ASSERT_TRUE (echoed) << echoed.error ().message ();
  ASSERT_EQ (echoed->size (), 3u);
  for (const auto &[name, fd] : *echoed)
    {
      ASSERT_TRUE (fd) << name;
      EXPECT_EQ (read_all (fd.get ()), name);
    }

  /* One descriptor named twice: two owners of two descriptors. */
  auto twice = dbus->call_sync<std::vector<UnixFd>> (1, "OddHandles",
                                                     std::vector<std::int32_t>{0, 0}, 1u);
  ASSERT_TRUE (twice) << twice.error ().message ();
  ASSERT_EQ (twice->size (), 2u);
  EXPECT_TRUE ((*twice)[0] && (*twice)[1]);
  // The numbers must differ: with one number held by two owners, closing the first would close the
  // second's descriptor too.
  EXPECT_NE ((*twice)[0].get (), (*twice)[1].get ());

  /* Asynchronously, both ways. */
  std::optional<halvix::Result<UnixFd>> async_received;
  std::optional<halvix::Result<std::string>> async_read;
  ASSERT_TRUE (dbus->call_async (1, "OpenPipe", "async",
                                 [&] (halvix::Result<UnixFd> r) { async_received.emplace (std::move (r)); }));
  // The temporary UnixFd is gone once this statement ends, long before the reply is handled, so
  // the call must keep what it needs to send the descriptor.
  ASSERT_TRUE (dbus->call_async (1, "ReadFd", pipe_holding ("async sent"),
                                 [&] (halvix::Result<std::string> r) { async_read.emplace (std::move (r)); }));
  ASSERT_TRUE (wait_until ([&] { return async_received && async_read; }, "the async replies"));
  ASSERT_TRUE (*async_received) << async_received->error ().message ();
  EXPECT_EQ (read_all ((**async_received).get ()), "async");
  ASSERT_TRUE (*async_read) << async_read->error ().message ();
  EXPECT_EQ (**async_read, "async sent");
}

/* A signal's descriptors reach a route's UnixFd parameters, owned by
 * them; a route without them sees the same signal; nothing stays open. */
TEST_F (CppPlugin, SignalRoutesTakeTheDescriptorsOfTheirSignal)
{
  using halvix::UnixFd;
  make ();
  std::vector<std::string> texts;
  std::vector<UnixFd> kept;
  int second = 0;
  ASSERT_TRUE (dbus->on_signal (1, "Piped", [&] (const std::vector<UnixFd> &fds) {
    for (const UnixFd &fd : fds)
      {
        texts.push_back (read_all (fd.get ()));
        // The vector is a const reference to descriptors owned by the route's argument, so keeping
        // one beyond the handler takes a duplicate with an owner of its own.
        kept.push_back (UnixFd::duplicate (fd.get ()));
      }
  }));
  /* A second route gets descriptors of its own. */
  ASSERT_TRUE (dbus->on_signal (1, "Piped", [&] (std::vector<UnixFd> fds) {
    // Takes the vector by value and counts the descriptors that are really open. It must find
    // both, although the first route has already read from the pipes and handled its own set.
    second = static_cast<int> (std::count_if (fds.begin (), fds.end (), [] (const UnixFd &fd) {
      return fd && is_open (fd.get ());
    }));
  }));
  watch_service ();
  // Counted after the service is up, so that descriptors opened for the connection and the service
  // belong to the baseline.
  const int before = open_descriptors ();
  ASSERT_TRUE (service.emit_pipes (object_path (0), "Piped", {"one", "two"}));
  ASSERT_TRUE (wait_until ([&] { return second != 0; }, "the signal"));
  EXPECT_EQ (second, 2);
  EXPECT_EQ (texts, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ (kept.size (), 2u);
  EXPECT_TRUE (is_open (kept[0].get ()) && is_open (kept[1].get ()));
  // The test's own duplicates must be closed before the comparison, or they would count as two
  // left open.
  kept.clear ();

  EXPECT_TRUE (descriptors_back_to (before));
}

TEST_F (CppPlugin, UnixFdErrorsAreClearAndLeaveNothingOpen)
{
  using halvix::UnixFd;
  make ();
  watch_service ();
  // The baseline comes after the setup and before the failing calls, so it covers both the error
  // paths and the load loop below.
  const int before = open_descriptors ();

  /* An empty UnixFd has no D-Bus value: nothing is sent. */
  auto empty = dbus->call_sync<std::string> (1, "ReadFd", UnixFd ());
  ASSERT_FALSE (empty);
  EXPECT_TRUE (empty.error ().matches (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  EXPECT_NE (std::string (empty.error ().message ()).find ("an empty UnixFd"), std::string::npos)
      << empty.error ().message ();
  /* A reply naming a descriptor it does not carry. */
  auto odd = dbus->call_sync<std::vector<UnixFd>> (1, "OddHandles",
                                                   std::vector<std::int32_t>{0, 1}, 1u);
  // The request names indexes 0 and 1 but has the reply carry one descriptor, so index 1 points
  // past the end. The whole reply is refused, including the index that would have been valid.
  ASSERT_FALSE (odd);
  EXPECT_TRUE (odd.error ().matches (G_IO_ERROR, G_IO_ERROR_INVALID_DATA)) << odd.error ().message ();
  /* Outside a call, a UnixFd has no D-Bus value. */
  EXPECT_FALSE (halvix::Variant::of (pipe_holding ("nowhere")));

  /* Many calls, each way, the replies dropped or kept a while. */
  for (unsigned i = 0; i < scaled (10000); i++)
    {
      // Even rounds send a descriptor and odd rounds receive one. The results are temporaries, so
      // a received descriptor is closed at the end of its statement. Over thousands of rounds even
      // a rare leak shows in the final count.
      if (i % 2 == 0)
        {
          ASSERT_TRUE (dbus->call_sync<std::string> (1, "ReadFd", pipe_holding ("x")));
        }
      else
        {
          ASSERT_TRUE (dbus->call_sync<UnixFd> (1, "OpenPipe", "y"));
        }
    }
  EXPECT_TRUE (descriptors_back_to (before));
}

TEST_F (CppPlugin, AsyncHandlersRunOnceInTheMainContextNeverInsideTheCall)
{
  make ();
  watch_service ();
  // What the handlers record. in_call is true just while call_async() runs, so a handler that
  // finds it set was run from inside the call, and inside then stays true whatever later runs see.
  struct Seen {
    int           runs = 0;
    bool          inside = false;
    bool          in_call = false;
    GMainContext *context = nullptr;
    std::string   text;
  } s;
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; i++)
    {
      s.in_call = true;
      auto started = dbus->call_async (1, "Echo", "n" + std::to_string (i), i,
                                       [&s, i] (halvix::Result<Echoed> r) {
                                         s.runs++;
                                         s.inside = s.inside || s.in_call;
                                         s.context = g_main_context_get_thread_default ();
                                         // Compares the echoed number with the one captured for
                                         // this call. A reply handed to another call's handler
                                         // would leave its text out and make the total too short.
                                         if (r && std::get<1> (*r) == i)
                                           s.text += std::get<0> (*r);
                                       });
      s.in_call = false;
      ASSERT_TRUE (started) << started.error ().message ();
    }
  // The context has not been iterated since the calls were made, so no handler may have run and
  // all twenty calls are still in flight.
  EXPECT_EQ (s.runs, 0);
  EXPECT_EQ (dbus->calls_in_flight (), std::size_t (kCalls));
  ASSERT_TRUE (wait_until ([&] { return s.runs == kCalls; }, "the async handlers"));
  // The wait above ends as soon as the twentieth handler has run. Handling whatever is still
  // queued lets a second run of a handler show in the next check.
  settle ();
  EXPECT_EQ (s.runs, kCalls);
  EXPECT_FALSE (s.inside);
  EXPECT_EQ (s.context, context.get ());
  // Only the length is compared, because the order of the replies is not fixed. Ten texts of two
  // characters and ten of three make 50.
  EXPECT_EQ (s.text.size (), std::string ("n0n1n2n3n4n5n6n7n8n9n10n11n12n13n14n15n16n17n18n19").size ());
  EXPECT_EQ (dbus->calls_in_flight (), 0u);

  /* cancel() ends a call in flight with a cancellation. */
  std::optional<halvix::Error> cancelled;
  auto started = dbus->call_async (1, "Nothing", [&cancelled] (halvix::Result<void> r) {
    cancelled = r.take_error ();
  });
  ASSERT_TRUE (started);
  // The context has not run since the call was made, so its reply cannot have been handled and the
  // handle still names a call in flight.
  EXPECT_TRUE (dbus->cancel (*started));
  ASSERT_TRUE (wait_until ([&] { return cancelled.has_value (); }, "the cancelled call"));
  EXPECT_TRUE (cancelled->matches (G_IO_ERROR, G_IO_ERROR_CANCELLED));
  // Once its handler has run, the handle names nothing any more, and cancelling it again is a
  // harmless false.
  EXPECT_FALSE (dbus->cancel (*started));

  /* A reply of another type names the method, as a blocking call's does;
   * the name was copied, so a temporary string is fine. */
  std::optional<halvix::Error> mistyped;
  ASSERT_TRUE (dbus->call_async (1, std::string ("Echo").c_str (), "hi", 5,
                                 [&mistyped] (halvix::Result<std::string> r) {
                                   mistyped = r.take_error ();
                                 }));
  ASSERT_TRUE (wait_until ([&] { return mistyped.has_value (); }, "the mistyped reply"));
  EXPECT_STREQ (mistyped->message (), "The reply to Echo has type (sio), not (s)");
}

/* cancel() ends the call its handle names at once, long before the
 * service would answer, and no other. */
TEST_F (CppPlugin, CancelEndsTheNamedCallAtOnceAndNoOther)
{
  make ();
  watch_service ();
  std::optional<halvix::Error> cancelled;
  std::optional<bool> other_ok;
  // Slow takes its delay in milliseconds: 600000 is ten minutes for the call to be cancelled, and
  // 200 is a fifth of a second for the one that must survive.
  auto long_call = dbus->call_async (1, "Slow", 600000u, [&cancelled] (halvix::Result<void> r) {
    cancelled = r.take_error ();
  });
  auto other = dbus->call_async (1, "Slow", 200u, [&other_ok] (halvix::Result<void> r) {
    other_ok = bool (r);
  });
  ASSERT_TRUE (long_call);
  ASSERT_TRUE (other);
  EXPECT_TRUE (dbus->cancel (*long_call));
  /* The service would answer in ten minutes. */
  ASSERT_TRUE (wait_until ([&] { return cancelled.has_value (); }, "the cancelled call",
                           std::chrono::seconds (15)));
  EXPECT_TRUE (cancelled->matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << cancelled->message ();
  // The other call has to be unanswered still, so the cancellation must be handled within its 200
  // ms and nothing slow may go between the calls and this line.
  EXPECT_FALSE (other_ok.has_value ());
  EXPECT_EQ (dbus->calls_in_flight (), 1u);
  EXPECT_FALSE (dbus->cancel (*long_call));
  ASSERT_TRUE (wait_until ([&] { return other_ok.has_value (); }, "the other call"));
  EXPECT_TRUE (*other_ok);
  EXPECT_EQ (dbus->calls_in_flight (), 0u);
}

/* Asking the bus to start the service is no call to the service: a
 * vanishing while it is in flight does not cancel it. */
TEST_F (CppPlugin, AStartRequestInFlightAtAVanishingGetsTheBusAnswer)
{
  make ();
  watch_service ();
  std::vector<std::string> order;
  std::vector<std::string> *o = &order;
  // Replaces the counting handler that make() installed, which is why it counts the vanishing
  // itself. With both in place downs would reach 2 and the wait for exactly 1 would fail.
  dbus->on_service_down ([this, o] {
    downs++;
    o->push_back ("down");
  });
  std::optional<halvix::Error> answer;
  /* The vanishing is queued in the plugin's context once this returns. */
  ASSERT_TRUE (service.release_name ());
  auto started = dbus->start_service ([o, &answer] (halvix::Result<std::uint32_t> r) {
    o->push_back ("answer");
    // A success is stored as an empty error, so the wait still ends and the final check then fails
    // with a clear result.
    answer = r ? halvix::Error () : r.take_error ();
  });
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return answer.has_value () && downs == 1; }, "the answer"));
  // The plugin handles the vanishing while the request is pending, and the bus's own answer still
  // arrives after it. Had the vanishing ended the request, the error would be a cancellation.
  EXPECT_EQ (order, (std::vector<std::string>{"down", "answer"}));
  /* The test service is not activatable: the bus says so. */
  EXPECT_TRUE (answer->matches (G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << answer->message ();
}

/* Live registration in the layer: a watch() while up gets its routes when
 * ready, without another service_up; remove() ends its calls cancelled and
 * keeps its routes for the next watch(). */
TEST_F (CppPlugin, LiveWatchesGetTheirRoutesAndRemovalCancelsTheirCalls)
{
  make ();
  // Live registration must be chosen before the first watch(). Once records exist the setting is
  // refused, as the set_live (false) below shows.
  ASSERT_TRUE (dbus->set_live (true));
  std::vector<int> ready;
  dbus->on_ready ([&ready] (int id, const halvix::Error &error) {
    EXPECT_FALSE (error) << error.message ();
    ready.push_back (id);
  });
  std::vector<std::uint32_t> ticks;
  // A route can be added for an id that has no record yet. It is connected when a record with that
  // id becomes ready.
  ASSERT_TRUE (dbus->on_signal (3, "Tick", [&ticks] (std::uint32_t n) { ticks.push_back (n); }));
  watch_service ();
  EXPECT_FALSE (dbus->set_live (false));

  // The second round watches the same id again without adding the route again, so its Tick arrives
  // only if remove() kept the route.
  for (std::uint32_t round = 1; round <= 2; round++)
    {
      ASSERT_TRUE (dbus->watch (3, service.bus_name ().c_str (), object_path (2).c_str (),
                                kMethodInterface, kPropertiesInterface));
      // Comparing with the round works because the ready handler runs for the live watches alone.
      // Ids 1 and 2, registered before the plugin saw the service, add nothing to ready.
      ASSERT_TRUE (wait_until ([&] { return ready.size () == round; }, "the ready handler"));
      ASSERT_TRUE (service.emit_counted (object_path (2), kMethodInterface, "Tick", 1));
      ASSERT_TRUE (wait_until ([&] { return ticks.size () == round; }, "the route"));

      std::optional<halvix::Error> ended;
      auto started = dbus->call_async (3, "Slow", std::uint32_t{60000},
                                       [&ended] (halvix::Result<void> r) { ended = r.take_error (); });
      ASSERT_TRUE (started) << started.error ().message ();
      EXPECT_TRUE (dbus->remove (3));
      // The id is free after the first removal, so removing it again reports false and the next
      // round can watch it anew.
      EXPECT_FALSE (dbus->remove (3));
      ASSERT_TRUE (wait_until ([&] { return ended.has_value (); }, "the cancelled call"));
      EXPECT_TRUE (ended->matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << ended->message ();
      EXPECT_EQ (dbus->calls_in_flight (), 0u);
    }
  settle ();
  // One value from each round, both 0 because each emission counts from 0. A route connected twice
  // after the second watch() would leave more entries.
  EXPECT_EQ (ticks, (std::vector<std::uint32_t>{0, 0}));
  // The two live watches became ready without another service_up.
  EXPECT_EQ (ups, 1);
}

TEST_F (CppPlugin, AsyncCallsRefusedAtOnceRunNoHandler)
{
  make ();
  watch_service ();
  /* Registered while the service is up: no proxy until it comes again. */
  ASSERT_TRUE (dbus->watch (3, service.bus_name ().c_str (), "/later", kMethodInterface));
  int runs = 0;
  int *r = &runs;
  // Copied into each call and sharing one counter through the pointer, so a run for any of the
  // refused calls would be noticed.
  const auto handler = [r] (halvix::Result<void>) { (*r)++; };
  struct Refusal {
    const char        *what;
    halvix::Result<halvix::CallHandle> result;
    int                code;
  };
  // The four calls are made while the array is built. Id 9 was never watched and gives NOT_FOUND.
  // Id 3 has a record but, without live registration, no proxy yet, and gives NOT_CONNECTED. A
  // caller can tell the two apart.
  Refusal refusals[] = {
      {"no record", dbus->call_async (9, "Nothing", handler), G_IO_ERROR_NOT_FOUND},
      {"no proxy", dbus->call_async (3, "Nothing", handler), G_IO_ERROR_NOT_CONNECTED},
      {"bad name", dbus->call_async (1, "Not-a-name", handler), G_IO_ERROR_INVALID_ARGUMENT},
      {"bad argument", dbus->call_async (1, "Echo", std::string ("\xff"), 1, handler),
       G_IO_ERROR_INVALID_ARGUMENT},
  };
  // Gives a handler that was queued by mistake the chance to run before the counter is checked.
  settle ();
  for (const Refusal &f : refusals)
    {
      SCOPED_TRACE (f.what);
      ASSERT_FALSE (f.result);
      EXPECT_TRUE (f.result.error ().matches (G_IO_ERROR, f.code)) << f.result.error ().message ();
    }
  EXPECT_EQ (runs, 0);
  EXPECT_EQ (dbus->calls_in_flight (), 0u);
}

TEST_F (CppPlugin, CallsFromAnotherMainContextAreRefused)
{
  make ();
  watch_service ();
  int runs = 0;
  int *r = &runs;
  {
    // Makes another context the thread's default until the closing brace. The plugin still belongs
    // to the fixture's context, so all four kinds of call are refused without anything being sent.
    MainContextScope other;
    auto sync = dbus->call_sync<> (1, "Nothing");
    auto property = dbus->get_property<std::string> (1, kMethodInterface, "Name");
    auto async = dbus->call_async (1, "Nothing", [r] (halvix::Result<void>) { (*r)++; });
    auto start = dbus->start_service ([r] (halvix::Result<std::uint32_t>) { (*r)++; });
    // The loop reads the errors through pointers, so the results are kept in named variables until
    // it is done.
    for (const halvix::Error *e : {&sync.error (), &property.error (), &async.error (), &start.error ()})
      {
        EXPECT_TRUE (e->matches (G_IO_ERROR, G_IO_ERROR_FAILED)) << e->message ();
        EXPECT_STREQ (e->message (), "Called from another main context than the plugin's");
      }
  }
  settle ();
  EXPECT_EQ (runs, 0);
  // The same call works once the fixture's context is the default again: a refusal leaves the
  // plugin usable.
  EXPECT_TRUE (dbus->call_sync<> (1, "Nothing"));
}

/* ---- Lifetimes ---------------------------------------------------------------- */

/* The plugin on the Sticky service, started through the bus. */
class StickyPlugin : public CppPlugin {
 protected:
  // Brings the plugin to a known state: service up, route connected, and exactly "Ticked 0" in
  // seen. The tests build on that one entry. The fixture's own service process is not started
  // here, so settle() is of no use and the tests wait or drain instead.
  void SetUp () override
  {
    make ();
    ASSERT_TRUE (dbus->on_signal (1, "Ticked", [this] (std::uint32_t n) {
      seen.push_back ("Ticked " + std::to_string (n));
    }));
    ASSERT_TRUE (dbus->watch (1, kStickyName, kIdlePath, kIdleInterface, kPropertiesInterface));
    ASSERT_TRUE (dbus->start_service ());
    ASSERT_TRUE (wait_ups (1));
    // Calling Tick makes the service send the signal Ticked with the same number before it
    // replies. Handling it below proves that the route works before a test breaks something.
    ASSERT_TRUE (call_service (kStickyName, "Tick", g_variant_new ("(u)", 0u)));
    ASSERT_TRUE (wait_until ([&] { return seen.size () == 1; }, "the first signal"));
  }
};

TEST_F (StickyPlugin, DestroyWithACallInFlightAndASignalQueued)
{
  bool ran = false;
  auto hang = dbus->call_async (1, "Hang", [&ran] (halvix::Result<void>) { ran = true; });
  ASSERT_TRUE (hang);
  // The signal is queued when this returns but not yet handled, since the context has not run. The
  // plugin is thus destroyed with both a call and a signal pending.
  ASSERT_TRUE (call_service (kStickyName, "Tick", g_variant_new ("(u)", 1u)));
  // Watches the proxy without keeping it alive. It must be taken before the reset, because the
  // record is reached through the plugin.
  WeakObject proxy (dbus->record (1)->method_proxy);

  dbus.reset ();
  // Runs what was queued for the destroyed plugin. Neither the call's handler nor the route may
  // run now, so ran stays false and "Ticked 1" is missing from seen.
  drain_main_context ();
  EXPECT_FALSE (ran);
  EXPECT_EQ (seen, (std::vector<std::string>{"Ticked 0"}));
  EXPECT_FALSE (proxy.alive ());
}

TEST_F (StickyPlugin, VanishWithACallInFlightCancelsItPromptly)
{
  // After the vanishing the address serves only as the data to search signal handlers for.
  HalvixPluginDbusConnection *record = dbus->record (1);
  // The extra references keep both proxies alive after the plugin has let go of them, so that
  // their signal handlers can still be examined.
  GDBusProxy *proxies[] = {G_DBUS_PROXY (g_object_ref (record->method_proxy)),
                           G_DBUS_PROXY (g_object_ref (record->property_proxy))};
  gint64 down_at = 0, handled_at = 0;
  std::optional<halvix::Error> error;
  gint64 *d = &down_at;
  dbus->on_service_down ([this, d] {
    downs++;
    *d = g_get_monotonic_time ();
  });
  auto hang = dbus->call_async (1, "Hang", [&] (halvix::Result<void> r) {
    handled_at = g_get_monotonic_time ();
    error = r.take_error ();
  });
  ASSERT_TRUE (hang);
  ASSERT_TRUE (call_service (kStickyName, "Release", nullptr));
  ASSERT_TRUE (wait_until ([&] { return error.has_value () && downs > 0; }, "the cancellation"));

  EXPECT_TRUE (error->matches (G_IO_ERROR, G_IO_ERROR_CANCELLED)) << error->message ();
  // Both times are in microseconds and the limit is 100 ms. A cancellation handled before the down
  // handler gives a negative difference and passes as well.
  EXPECT_LE (handled_at - down_at, 100 * G_TIME_SPAN_MILLISECOND);
  std::printf ("in-flight call cancelled %lld us after service_down\n",
               static_cast<long long> (handled_at - down_at));
  EXPECT_EQ (dbus->calls_in_flight (), 0u);
  for (GDBusProxy *proxy : proxies)
    {
      // A result of 0 means that no handler with the record as its data is left on the proxy. One
      // left behind could be run with a record that no longer matches it.
      EXPECT_EQ (g_signal_handler_find (proxy, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, record),
                 0u);
      g_object_unref (proxy);
    }
}

TEST_F (CppPlugin, IdleServiceIsWokenThroughTheBus)
{
  make ();
  ASSERT_TRUE (dbus->watch (1, kIdleName, kIdlePath, kIdleInterface));
  // A name without an owner is reported as down at once, so the total starts at 1 here and stands
  // at round + 1 at the end of each round.
  ASSERT_TRUE (wait_downs (1)); /* not running yet */
  EXPECT_EQ (ups, 0);

  // The second round shows that a service which has come and gone can be woken again and that its
  // record still works.
  for (int round = 1; round <= 2; round++)
    {
      SCOPED_TRACE (round);
      std::optional<std::uint32_t> answer;
      auto *a = &answer;
      ASSERT_TRUE (dbus->start_service ([a] (halvix::Result<std::uint32_t> r) {
        *a = r.value_or (0);
      }));
      ASSERT_TRUE (wait_ups (round));
      // Waited for separately, because the appearance of the name and the bus's answer are two
      // events and the test assumes no order between them.
      ASSERT_TRUE (wait_until ([&] { return answer.has_value (); }, "the bus's answer"));
      // A failed request was stored as 0 and fails here too. The bus answers 2 for a service that
      // was already running, which would mean that it had not gone to sleep.
      EXPECT_EQ (*answer, 1u); /* started */
      auto echoed = dbus->call_sync<std::string> (1, "Echo", "awake");
      EXPECT_EQ (echoed.value_or ("?"), "awake");
      /* A Variant takes the one out argument of any type. */
      auto any = dbus->call_sync<halvix::Variant> (1, "Echo", "any");
      ASSERT_TRUE (any) << any.error ().message ();
      EXPECT_EQ (any->as<std::string> ().value_or ("?"), "any");
      /* It exits when idle, and the plugin sees it go. */
      ASSERT_TRUE (wait_downs (round + 1));
      auto asleep = dbus->call_sync<std::string> (1, "Echo", "asleep");
      // A call to a service that is down fails at once and does not wake it. Waking takes an
      // explicit start_service().
      EXPECT_TRUE (asleep.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
    }
}

#if defined(__cpp_exceptions)
TEST_F (CppPlugin, AnEscapingExceptionIsReportedOnceAndTheNextSignalArrives)
{
  make ();
  // Throws on the first Tick alone, so that Tick 1 shows whether the route is still served
  // afterwards.
  ASSERT_TRUE (dbus->on_signal (1, "Tick", [this] (std::uint32_t n) {
    seen.push_back ("Tick " + std::to_string (n));
    if (n == 0)
      throw std::runtime_error ("handler failed");
  }));
  /* Whatever is thrown, not only a std::exception. */
  ASSERT_TRUE (dbus->on_signal (1, "Changed", [this] (const char *key, const char *) {
    seen.push_back (std::string ("Changed ") + key);
    throw 42;
  }));
  watch_service ();
  /* G_DEBUG=fatal-criticals: the expected critical must not abort. */
  const GLogLevelFlags fatal = g_log_set_always_fatal (G_LOG_LEVEL_ERROR);
  {
    // Lives in a block of its own, so the capture ends before the fatal mask is restored below.
    LogCapture criticals ("halvix", G_LOG_LEVEL_CRITICAL);
    ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 2));
    ASSERT_TRUE (emit (0, kMethodInterface, "Changed", g_variant_new ("(ss)", "k", "v")));
    settle ();
    bool async_ran = false;
    ASSERT_TRUE (dbus->call_async (1, "Nothing", [&async_ran] (halvix::Result<void>) {
      // Set before the throw, because nothing after the throw would run and the wait below depends
      // on it.
      async_ran = true;
      throw std::logic_error ("async handler failed");
    }));
    ASSERT_TRUE (wait_until ([&] { return async_ran; }, "the async handler"));
    // Three handlers threw, and each must have left exactly one message, in this order and naming
    // its signal or call. The int thrown for Changed is reported like the standard exceptions.
    EXPECT_EQ (criticals.messages (),
               (std::vector<std::string>{
                   "An exception escaped the handler of signal Tick; it was dropped",
                   "An exception escaped the handler of signal Changed; it was dropped",
                   "An exception escaped the handler of an asynchronous call; it was dropped"}));
  }
  // Puts back the previous mask, so that an unexpected critical in a later test can be fatal
  // again.
  g_log_set_always_fatal (fatal);
  EXPECT_EQ (seen, (std::vector<std::string>{"Tick 0", "Tick 1", "Changed k"}));
  // After three escaped exceptions the plugin still makes calls.
  EXPECT_TRUE (dbus->call_sync<> (1, "Nothing"));
}
#endif

}  // namespace
