/* The opt-in name check on a hand-written plugin, against the mock that
 * halvix-codegen writes from thermostat.xml: each misspelt name, or
 * handler of other D-Bus types, gives exactly one warning naming it; a
 * correct plugin gives none; the check costs one Introspect per distinct
 * path, and nothing while it is off.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "org.example.Thermostat-mock.hpp"

#include <halvix-testkit.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace thermostat = org::example::thermostat;
using halvix::testkit::Error;
constexpr char kIface[] = "org.example.Thermostat";

/* The warnings of the library's log domain, taken from the log guard. */
class Warnings {
 public:
  // Capturing begins with construction, so an instance has to exist before the step whose warnings
  // are to be counted.
  Warnings () : capture_ (halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING)) {}
  ~Warnings () { halvix_test_log_capture_free (capture_); }
  // The destructor frees the capture, so a copy would free it a second time.
  Warnings (const Warnings &) = delete;
  Warnings &operator= (const Warnings &) = delete;
  // Returns copies of everything captured so far, in order. It can be called repeatedly, which
  // lets a wait poll until a warning arrives.
  std::vector<std::string> all () const
  {
    std::vector<std::string> out;
    for (guint i = 0; i < halvix_test_log_capture_n_messages (capture_); i++)
      out.emplace_back (halvix_test_log_capture_message (capture_, i));
    return out;
  }

 private:
  HalvixTestLogCapture *capture_;
};

// Starts the mock and makes a plugin that is neither watching nor checking names. A test turns the
// check on, watches and waits for the service before it misuses a name. Tests with several rounds
// replace the plugin and reset ups_ for each one.
class NameCheck : public halvix::testkit::Test {
 protected:
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock_ = std::make_unique<thermostat::Mock> (bus ());
    Error error;
    ASSERT_TRUE (mock_->start (error)) << error;
    plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
    plugin_->on_service_up ([this] { ups_++; });
  }
  // Drops the plugin before the mock and before ups_, which its service handler increments through
  // this.
  void TearDown () override { plugin_.reset (); }

  bool watch (int id, const char *interface_name = kIface)
  {
    return static_cast<bool> (plugin_->watch (id, thermostat::Mock::bus_name,
                                              thermostat::Mock::object_path, interface_name,
                                              "org.freedesktop.DBus.Properties"));
  }
  // ups_ only grows, so a round that starts with a new plugin must set it back to 0, or this
  // returns before the new plugin has seen the service.
  bool wait_up () { return wait_until ([this] { return ups_ > 0; }, "the thermostat"); }
  int introspections ()
  {
    Error error;
    return halvix_test_mock_count_calls (mock_->get (), nullptr, "Introspect", error);
  }
  /* Until the check has its answer: the mock answered Introspect, and a
   * later call's reply comes after that answer on the connection. */
  bool wait_checked ()
  {
    if (!wait_until ([this] { return introspections () > 0; }, "the introspection"))
      return false;
    (void) plugin_->call_sync<> (1, "Reset");
    // Runs whatever is ready in the main context, so a warning caused by the answer is captured
    // before the caller looks.
    drain ();
    return true;
  }

  std::unique_ptr<thermostat::Mock>     mock_;
  std::unique_ptr<halvix::DbusPlugin<>> plugin_;
  int                                   ups_ = 0;
};

// One row per kind of mistake. The action is a plain function pointer, so its lambda cannot
// capture and gets the plugin as its argument. The warning is the complete text, compared exactly.
struct Misuse {
  const char *what;
  bool (*use) (halvix::DbusCore &plugin);  // before and after the appearance
  const char *warning;
};

// Rows that add a route or start a call return whether that worked, since a wrong name must not
// make it fail on the spot. Rows whose calls are bound to fail discard the result and return true.
const Misuse kMisuses[] = {
    {"a misspelt routed signal",
     [] (halvix::DbusCore &p) { return bool (p.on_signal (1, "Overheatd", [] (double, const char *) {})); },
     "Name check: org.example.Thermostat has no signal Overheatd in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
    {"a routed signal's handler of other types",
     [] (halvix::DbusCore &p) { return bool (p.on_signal (1, "Overheated", [] (std::int32_t, const char *) {})); },
     "Name check: signal Overheated of org.example.Thermostat on /org/example/Thermostat has the "
     "signature (ds); the plugin uses (is)"},
    {"a property route of another type",
     [] (halvix::DbusCore &p) { return bool (p.on_property_changed (1, "Target", [] (std::int32_t) {})); },
     "Name check: property Target of org.example.Thermostat on /org/example/Thermostat has the "
     "signature d; the plugin uses i"},
    {"a misspelt method, called twice",
     [] (halvix::DbusCore &p) {
       (void) p.call_sync<bool> (1, "SetTargt", 21.0);
       (void) p.call_sync<bool> (1, "SetTargt", 21.0);
       // The test runs each action twice, so this row makes four calls with the wrong name and
       // still expects a single warning.
       return true;
     },
     "Name check: org.example.Thermostat has no method SetTargt in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
    {"a method called with arguments of other types",
     [] (halvix::DbusCore &p) { (void) p.call_sync<bool> (1, "SetTarget", "warm"); return true; },
     "Name check: method SetTarget of org.example.Thermostat on /org/example/Thermostat has the "
     "signature (d); the plugin uses (s)"},
    {"a misspelt property read",
     [] (halvix::DbusCore &p) { (void) p.get_property<double> (1, kIface, "Targt"); return true; },
     "Name check: org.example.Thermostat has no property Targt in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
    {"a misspelt method called asynchronously",
     [] (halvix::DbusCore &p) {
       return bool (p.call_async (1, "SetTargt", 21.0, [] (halvix::Result<bool>) {}));
     },
     "Name check: org.example.Thermostat has no method SetTargt in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
    {"a misspelt signal of a C route",
     [] (halvix::DbusCore &p) {
       // The C function reports a route by a nonzero value, hence the comparison to get the bool
       // that the table wants.
       return halvix_plugin_dbus_add_route (
                  p.c (), 1, kIface, "Overheatd",
                  [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *, gpointer) {},
                  nullptr, nullptr) != 0;
     },
     "Name check: org.example.Thermostat has no signal Overheatd in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
    {"a misspelt filter signal of the C API",
     [] (halvix::DbusCore &p) {
       halvix_plugin_dbus_setup_signal (p.c (), 1, "SensorLost", nullptr);
       return true;
     },
     "Name check: org.example.Thermostat has no signal SensorLost in interface "
     "org.example.Thermostat on /org/example/Thermostat"},
};

TEST_F (NameCheck, EachMisspellingGivesOneWarningNamingIt)
{
  for (const Misuse &misuse : kMisuses)
    {
      SCOPED_TRACE (misuse.what);
      // The new plugin is built before the assignment destroys the old one. The counter is cleared
      // after that, so nothing the old plugin counted can end the wait for this row early.
      plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
      ups_ = 0;
      plugin_->on_service_up ([this] { ups_++; });
      Error error;
      // Empties the mock's call log. An Introspect left from the previous row would otherwise
      // satisfy wait_checked at once, before this plugin's own check had an answer.
      GVariant *cleared = halvix_test_mock_call (mock_->get (), nullptr, "ClearCalls", nullptr, error);
      ASSERT_NE (cleared, nullptr) << error;
      g_variant_unref (cleared);
      Warnings warnings;
      // Switched on before the watch, so the check is already active when the service appears.
      plugin_->set_name_check (true);
      ASSERT_TRUE (watch (1));
      ASSERT_TRUE (wait_up ());
      // The use before the answer and the same use after it.
      ASSERT_TRUE (misuse.use (*plugin_));
      ASSERT_TRUE (wait_checked ());
      // The first use came before the answer was awaited and has to be judged later; this one
      // meets an answer that is known. Together they must give one warning, not two.
      ASSERT_TRUE (misuse.use (*plugin_));
      drain ();
      // Comparing the whole list rejects a missing warning, a repeated one and an unrelated one
      // alike.
      EXPECT_EQ (warnings.all (), std::vector<std::string>{misuse.warning});
    }
}

/* A second thermostat at kSecond, registered live while the service is
 * up: its path is introspected once its proxies are ready, and a name
 * misspelt there and on the first path warns once, naming the path where
 * it was found first. */
TEST_F (NameCheck, PathsRegisteredLiveAreCheckedAndAMisspellingWarnsOnceForTwoPaths)
{
  constexpr char kSecond[] = "/org/example/Thermostat/Second";
  Error error;
  // Added once, before the loop: the object stays on the mock for both modes, while the plugin is
  // made anew for each.
  ASSERT_TRUE (halvix_test_mock_add_object (mock_->get (), kSecond, kIface,
                                            g_variant_new_parsed ("{'Target': <20.0>}"), error))
      << error;
  for (const bool lean : {false, true})
    {
      SCOPED_TRACE (lean ? "lean" : "default");
      plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
      ups_ = 0;
      plugin_->on_service_up ([this] { ups_++; });
      ASSERT_TRUE (plugin_->set_lean (lean));
      ASSERT_TRUE (plugin_->set_live (true));
      // Local to one round and captured by reference, which is why the plugin is reset at the end
      // of the loop body, before this variable goes out of scope.
      int ready = 0;
      plugin_->on_ready ([&ready] (int, const halvix::Error &) { ready++; });
      GVariant *cleared = halvix_test_mock_call (mock_->get (), nullptr, "ClearCalls", nullptr, error);
      ASSERT_NE (cleared, nullptr) << error;
      g_variant_unref (cleared);
      Warnings warnings;
      plugin_->set_name_check (true);
      ASSERT_TRUE (watch (1));
      ASSERT_TRUE (wait_up ());
      ASSERT_TRUE (wait_checked ());

      // The service is already up at this point, so this registration depends on the live mode set
      // above.
      ASSERT_TRUE (plugin_->watch (2, thermostat::Mock::bus_name, kSecond, kIface,
                                   "org.freedesktop.DBus.Properties"));
      ASSERT_TRUE (wait_until ([&] { return ready == 1; }, "the live registration"));
      (void) plugin_->call_sync<bool> (2, "SetTargt", 21.0);
      // The wrong name is used on the second path first and its warning awaited, which fixes the
      // path that the text must name. The same mistake on the first path then has to add nothing.
      ASSERT_TRUE (wait_until ([&] { return !warnings.all ().empty (); }, "the warning"));
      (void) plugin_->call_sync<bool> (1, "SetTargt", 21.0);
      drain ();
      EXPECT_EQ (warnings.all (), std::vector<std::string>{
                                      "Name check: org.example.Thermostat has no method SetTargt "
                                      "in interface org.example.Thermostat on " +
                                      std::string (kSecond)});
      plugin_.reset ();
    }
}

TEST_F (NameCheck, AMisspeltInterfaceIsNamed)
{
  Warnings warnings;
  plugin_->set_name_check (true);
  ASSERT_TRUE (watch (1, "org.example.Thermostatt"));
  ASSERT_TRUE (wait_up ());
  // Two waits, because the mock having received Introspect does not mean that the plugin has
  // handled the answer; the warning comes only after that. No method is called, so the interface
  // name alone causes it.
  ASSERT_TRUE (wait_until ([this] { return introspections () > 0; }, "the introspection"));
  ASSERT_TRUE (wait_until ([&] { return !warnings.all ().empty (); }, "the warning"));
  EXPECT_EQ (warnings.all (), std::vector<std::string>{
                                  "Name check: org.example.Thermostat has no interface "
                                  "org.example.Thermostatt on /org/example/Thermostat"});
}

TEST_F (NameCheck, ACorrectPluginIsQuietAndPaysOneIntrospectPerPath)
{
  Warnings warnings;
  plugin_->set_name_check (true);
  // The two routes belong to different ids, and both are in place before either id is watched.
  ASSERT_TRUE (plugin_->on_signal (1, "Overheated", [] (double, const char *) {}));
  ASSERT_TRUE (plugin_->on_property_changed (2, "Target", [] (double) {}));
  // Two ids on one path: one introspection.
  ASSERT_TRUE (watch (1));
  ASSERT_TRUE (watch (2));
  ASSERT_TRUE (wait_up ());
  ASSERT_TRUE (wait_checked ());
  // From here on each kind of use appears once with its correct name and types: a call, a property
  // read and a signal set up through the C function.
  EXPECT_TRUE (plugin_->call_sync<bool> (1, "SetTarget", 20.0));
  EXPECT_TRUE (plugin_->get_property<double> (2, kIface, "Target"));
  halvix_plugin_dbus_setup_signal (plugin_->c (), 1, "SensorsLost", nullptr);
  drain ();
  // The log is read after all the uses, so it also shows that none of them caused a further
  // introspection.
  EXPECT_EQ (introspections (), 1);
  EXPECT_EQ (warnings.all (), std::vector<std::string>{});
}

TEST_F (NameCheck, OffByDefaultItAsksNothing)
{
  Warnings warnings;
  // The wrong signal and the wrong method below are both in kMisuses, where each gives a warning,
  // so silence here comes from the check being off.
  ASSERT_TRUE (plugin_->on_signal (1, "Overheatd", [] (double, const char *) {}));
  ASSERT_TRUE (watch (1));
  ASSERT_TRUE (wait_up ());
  (void) plugin_->call_sync<bool> (1, "SetTargt", 21.0);
  drain ();
  // Counting the calls proves more than the empty list of warnings: the introspection is not made
  // at all, rather than made and its findings kept quiet.
  EXPECT_EQ (introspections (), 0);
  EXPECT_EQ (warnings.all (), std::vector<std::string>{});
}

}  // namespace
