/* Tests of the network-devices example, against the test kit only: the
 * network daemon is the kit's ObjectManager mock on a private system bus,
 * the host is the kit's recording host.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "network-devices.h"

#include <halvix-testkit.hpp>

#include <memory>
#include <string>

namespace {

using halvix::testkit::Error;

constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";

class NetworkDevices : public halvix::testkit::Test {
 protected:
  struct Free {
    void operator() (NetworkDevicesPlugin *p) const { network_devices_plugin_free (p); }
  };
  // The body runs before members are destroyed, so the explicit reset() is what frees the plugin
  // ahead of the mock it follows. Left to the unique_ptr, it would outlive the daemon.
  ~NetworkDevices () override
  {
    plugin.reset ();
    halvix_test_mock_free (daemon);
  }
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    daemon = halvix_test_mock_new_object_manager (bus (), "org.freedesktop.NetworkManager",
                                                  "/org/freedesktop");
    Error error;
    ASSERT_TRUE (halvix_test_mock_start (daemon, error)) << error;
  }
  // Puts device n into the mock's tree with State 30, so a later change to 100 is a real change.
  // The path depends on n alone, which lets the tests rebuild it for comparison.
  void add (int n, const char *name)
  {
    Error error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        daemon, path (n).c_str (),
        g_variant_new_parsed ("{%s: {'Interface': <%s>, 'State': <uint32 30>}}", kDevice, name),
        error)) << error;
  }
  static std::string path (int n)
  {
    return "/org/freedesktop/NetworkManager/Devices/" + std::to_string (n);
  }

  HalvixTestMock *daemon = nullptr;
  std::unique_ptr<NetworkDevicesPlugin, Free> plugin;
};

TEST_F (NetworkDevices, DevicesThatComeChangeAndGoAreEventsPairedThroughAVanishing)
{
  // eth0 exists before the plugin starts, so its event must come from the tree as first read;
  // wlan0 is added afterwards and must be noticed while running.
  add (1, "eth0");
  plugin.reset (network_devices_plugin_new (producer_ref ()));
  ASSERT_TRUE (wait_for_events (1));
  EXPECT_EQ (event_name (0), "net-device-added");
  EXPECT_EQ (event_value (0, "path"), path (1));
  EXPECT_EQ (event_value (0, "interface"), "eth0");

  add (2, "wlan0");
  ASSERT_TRUE (wait_for_events (2));
  Error error;
  ASSERT_TRUE (halvix_test_mock_set_properties (daemon, path (2).c_str (), kDevice,
                                                g_variant_new_parsed ("{'State': <uint32 100>}"),
                                                error)) << error;
  ASSERT_TRUE (wait_for_events (3));
  EXPECT_EQ (event_name (2), "net-device-state");
  EXPECT_EQ (event_value (2, "interface"), "wlan0");
  EXPECT_EQ (event_value (2, "state"), "100");

  // The object is gone by the time the event is checked, yet the event must still name its
  // interface.
  ASSERT_TRUE (halvix_test_mock_remove_managed_object (daemon, path (2).c_str (), error)) << error;
  ASSERT_TRUE (wait_for_events (4));
  EXPECT_EQ (event_name (3), "net-device-removed");
  EXPECT_EQ (event_value (3, "interface"), "wlan0");

  // wlan0 has already been removed, so the kill leaves just eth0 to report: one more event, the
  // fifth, without any removal by the mock.
  halvix_test_mock_kill (daemon);
  ASSERT_TRUE (wait_for_events (5));
  EXPECT_EQ (event_name (4), "net-device-removed");
  EXPECT_EQ (event_value (4, "interface"), "eth0");
  EXPECT_EQ (network_devices_plugin_get_failures (plugin.get ()), 0u);
}

}  // namespace
