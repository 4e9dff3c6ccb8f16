// The power-devices example against a mock power daemon, on the installed kit.
#include "power-devices.h"
#include <halvix-testkit.hpp>

class Power : public halvix::testkit::Test {};

TEST_F (Power, TurnsBatteriesIntoEventsAndSurvivesARestart)
{
  HalvixTestMock *upower = start_template ("upower", R"({"OnBattery": true})");
  ASSERT_NE (upower, nullptr);
  PowerDevicesPlugin *plugin = power_devices_plugin_new (producer_ref ());
  ASSERT_TRUE (wait_for_events (1));                 // "power-service", up
  EXPECT_EQ (event_value (0, "on_battery"), "true");

  halvix::testkit::Error error;                      // a method of the template
  GVariant *reply = halvix_test_mock_call (upower, nullptr, "AddDischargingBattery",
      g_variant_new ("(ssdx)", "BAT0", "Battery", 30.0, gint64{1200}), error);
  ASSERT_NE (reply, nullptr) << error;               // it emitted DeviceAdded
  g_variant_unref (reply);
  ASSERT_TRUE (wait_for_events (2));
  EXPECT_EQ (event_name (1), "device-added");
  EXPECT_EQ (event_value (1, "path"), "/org/freedesktop/UPower/devices/BAT0");

  halvix_test_mock_kill (upower);                    // the service dies...
  ASSERT_TRUE (wait_for_events (3));
  EXPECT_EQ (event_value (2, "state"), "down");
  ASSERT_TRUE (halvix_test_mock_restart (upower, error)) << error;
  ASSERT_TRUE (wait_for_events (4));                 // ...and comes back
  EXPECT_EQ (event_value (3, "state"), "up");

  power_devices_plugin_free (plugin);                // withdraws both events
  EXPECT_EQ (halvix_test_host_n_withdrawals (host ()), 2u);
}
