/* Tests of the power-devices example, written against the test kit only,
 * as the plugin's author would: the power daemon is python-dbusmock's
 * upower template on a private system bus, the host is the kit's
 * recording host.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "power-devices.h"

#include <halvix-testkit.hpp>

#include <memory>

namespace {

using halvix::testkit::Error;

constexpr char kBatteryPath[] = "/org/freedesktop/UPower/devices/BAT0";

class PowerDevices : public halvix::testkit::Test {
 protected:
  struct Free {
    void operator() (PowerDevicesPlugin *p) const { power_devices_plugin_free (p); }
  };
  std::unique_ptr<PowerDevicesPlugin, Free> plugin;

  void start_plugin () { plugin.reset (power_devices_plugin_new (producer_ref ())); }

  /* The template's own method: adds a battery and emits DeviceAdded. */
  bool add_battery (HalvixTestMock *upower)
  {
    Error error;
    GVariant *reply = halvix_test_mock_call (upower, nullptr, "AddDischargingBattery",
                                             g_variant_new ("(ssdx)", "BAT0", "Battery", 30.0,
                                                            gint64{1200}),
                                             error);
    EXPECT_NE (reply, nullptr) << error;
    if (reply != nullptr)
      g_variant_unref (reply);
    return reply != nullptr;
  }
};

TEST_F (PowerDevices, ReportsTheServiceAndTurnsDeviceAddedSignalsIntoEvents)
{
  HalvixTestMock *upower = start_template ("upower", R"({"OnBattery": true})");
  ASSERT_NE (upower, nullptr);
  start_plugin ();
  ASSERT_TRUE (wait_for_events (1));
  EXPECT_EQ (event_name (0), "power-service");
  EXPECT_EQ (event_value (0, "state"), "up");
  EXPECT_EQ (event_value (0, "on_battery"), "true");
  EXPECT_EQ (event_value (0, "devices"), "0");

  /* A signal the template emits by itself, and one emitted on demand. */
  ASSERT_TRUE (add_battery (upower));
  ASSERT_TRUE (emit_signal (upower, "org.freedesktop.UPower", "DeviceAdded",
                           halvix::ObjectPath{"/org/example/Other"}));
  ASSERT_TRUE (wait_for_events (3));
  EXPECT_EQ (event_name (1), "device-added");
  EXPECT_EQ (event_value (1, "path"), kBatteryPath);
  EXPECT_EQ (event_value (2, "path"), "/org/example/Other");
  Error error;
  EXPECT_EQ (halvix_test_mock_count_calls (upower, nullptr, "EnumerateDevices", error), 1) << error;
  EXPECT_EQ (power_devices_plugin_get_failures (plugin.get ()), 0u);
}

TEST_F (PowerDevices, FollowsTheServiceThroughAKillAndARestart)
{
  HalvixTestMock *upower = start_template ("upower");
  ASSERT_NE (upower, nullptr);
  start_plugin ();
  ASSERT_TRUE (wait_for_events (1));

  halvix_test_mock_kill (upower);
  ASSERT_TRUE (wait_for_events (2));
  EXPECT_EQ (event_value (1, "state"), "down");

  /* The restarted mock starts afresh; the plugin subscribes again. */
  Error error;
  ASSERT_TRUE (halvix_test_mock_restart (upower, error)) << error;
  ASSERT_TRUE (wait_for_events (3));
  EXPECT_EQ (event_value (2, "state"), "up");
  EXPECT_EQ (event_value (2, "on_battery"), "false");
  ASSERT_TRUE (add_battery (upower));
  ASSERT_TRUE (wait_for_events (4));
  EXPECT_EQ (event_value (3, "path"), kBatteryPath);
  EXPECT_EQ (power_devices_plugin_get_failures (plugin.get ()), 0u);
}

TEST_F (PowerDevices, CountsWhatTheHostRefusesAndWithdrawsItsEventsWhenFreed)
{
  ASSERT_NE (start_template ("upower"), nullptr);
  halvix_test_host_refuse_next_declaration (host ());
  halvix_test_host_fail_next_send (host (), G_IO_ERROR, G_IO_ERROR_BUSY, "host busy");
  HalvixTestLogCapture *warnings =
      halvix_test_log_capture_new ("power-devices", G_LOG_LEVEL_WARNING);
  start_plugin ();
  /* The refused "device-added" is not declared; the failed send is not
   * recorded, so nothing arrives. */
  ASSERT_TRUE (wait_until ([&] { return halvix_test_log_capture_n_messages (warnings) >= 2; },
                           "the plugin's two warnings"));
  EXPECT_STREQ (halvix_test_log_capture_message (warnings, 0),
                "The host refused the declaration of event \"device-added\"");
  EXPECT_STREQ (halvix_test_log_capture_message (warnings, 1), "Could not send event 2: host busy");
  EXPECT_EQ (halvix_test_host_n_events (host ()), 0u);
  EXPECT_EQ (power_devices_plugin_get_failures (plugin.get ()), 2u);
  halvix_test_log_capture_free (warnings);

  /* Host handles are the host's own: the one accepted declaration got 1. */
  EXPECT_EQ (halvix_test_host_n_declarations (host ()), 1u);
  EXPECT_TRUE (halvix_test_host_is_declared (host (), 1));
  plugin.reset ();
  EXPECT_EQ (halvix_test_host_n_withdrawals (host ()), 1u);
  EXPECT_FALSE (halvix_test_host_is_declared (host (), 1));
}

}  // namespace
