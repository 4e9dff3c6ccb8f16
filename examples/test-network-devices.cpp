/* Tests of the network-devices example, against the test kit only: the
 * network daemon is the kit's ObjectManager mock on a private system bus,
 * the host is the kit's recording host.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "network-devices.h"

#include <halvix-testkit.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using halvix::testkit::Error;

// These must equal the plugin's NET_DEVICE and NET_CONNECTION strings: the plugin looks up an
// object's properties under that key, and without a match the name or file name in its event would
// be "".
constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";
constexpr char kConnection[] = "org.freedesktop.NetworkManager.Settings.Connection";

// Set-up starts the mock but not the plugin; each test creates that itself, so it can fill the
// tree before the plugin first reads it.
class NetworkDevices : public halvix::testkit::Test {
 protected:
  struct Free {
    void operator() (NetworkDevicesPlugin *p) const { network_devices_plugin_free (p); }
  };
  // The plugin goes first, while the mock and the base fixture's host still exist. Left to the
  // member's own destructor, it would go only after this body, with the mock already freed.
  ~NetworkDevices () override
  {
    plugin.reset ();
    halvix_test_mock_free (daemon);
  }
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    // The manager sits at /org/freedesktop, the path the plugin hands to both followers, one level
    // above the daemon's own root.
    daemon = halvix_test_mock_new_object_manager (bus (), "org.freedesktop.NetworkManager",
                                                  "/org/freedesktop");
    Error error;
    ASSERT_TRUE (halvix_test_mock_start (daemon, error)) << error;
  }
  // A failed ASSERT_TRUE here leaves only this helper, not the calling test, which then fails at
  // its next wait.
  void add (int n, const char *name)
  {
    Error error;
    // State has to be a uint32, since the plugin looks it up as "u". The 30 given here yields no
    // state event: only PropertiesChanged leads to one.
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        daemon, path (n).c_str (),
        g_variant_new_parsed ("{%s: {'Interface': <%s>, 'State': <uint32 30>}}", kDevice, name),
        error)) << error;
  }
  static std::string path (int n)
  {
    return "/org/freedesktop/NetworkManager/Devices/" + std::to_string (n);
  }
  /* A saved profile, as the daemon publishes it beside its devices. */
  void add_connection (int n, const char *filename)
  {
    Error error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        daemon, connection (n).c_str (),
        g_variant_new_parsed ("{%s: {'Unsaved': <false>, 'Flags': <uint32 0>, 'Filename': <%s>}}",
                              kConnection, filename),
        error)) << error;
  }
  // Device 1 and connection 1 share a number but not a path, so the tests tell them apart by
  // "path".
  static std::string connection (int n)
  {
    return "/org/freedesktop/NetworkManager/Settings/" + std::to_string (n);
  }

  HalvixTestMock *daemon = nullptr;
  std::unique_ptr<NetworkDevicesPlugin, Free> plugin;
};

TEST_F (NetworkDevices, DevicesThatComeChangeAndGoAreEventsPairedThroughAVanishing)
{
  // Added before the plugin exists, so eth0 is found by the first reading of the tree; wlan0 below
  // comes as an addition to a running plugin.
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
  // The change carries State alone; "wlan0" comes from the table the plugin filled when the device
  // appeared.
  EXPECT_EQ (event_value (2, "interface"), "wlan0");
  EXPECT_EQ (event_value (2, "state"), "100");

  ASSERT_TRUE (halvix_test_mock_remove_managed_object (daemon, path (2).c_str (), error)) << error;
  ASSERT_TRUE (wait_for_events (4));
  EXPECT_EQ (event_name (3), "net-device-removed");
  // The name is still there because the plugin sends the event before it drops the table entry.
  EXPECT_EQ (event_value (3, "interface"), "wlan0");

  halvix_test_mock_kill (daemon);
  // Four events so far, and eth0 is the one device left: its removal makes five.
  ASSERT_TRUE (wait_for_events (5));
  EXPECT_EQ (event_name (4), "net-device-removed");
  EXPECT_EQ (event_value (4, "interface"), "eth0");
  EXPECT_EQ (network_devices_plugin_get_failures (plugin.get ()), 0u);
}

/* The second kind, on the same tree: connections get their own events,
 * and an Updated of a connection is its event only, whatever the ids. */
TEST_F (NetworkDevices, ConnectionProfilesAreFollowedBesideTheDevices)
{
  add (1, "eth0");
  add_connection (1, "/etc/NetworkManager/system-connections/eth0.nmconnection");
  plugin.reset (network_devices_plugin_new (producer_ref ()));
  ASSERT_TRUE (wait_for_events (2));
  // The test relies on no order between the two followers' reports, so the names are sorted before
  // they are compared.
  std::vector<std::string> names = {event_name (0), event_name (1)};
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, (std::vector<std::string>{"net-connection-added", "net-device-added"}));
  const guint first = event_name (0) == "net-connection-added" ? 0 : 1;
  EXPECT_EQ (event_value (first, "path"), connection (1));
  EXPECT_EQ (event_value (first, "filename"),
             "/etc/NetworkManager/system-connections/eth0.nmconnection");

  add_connection (2, "");  /* a profile kept in memory only */
  ASSERT_TRUE (wait_for_events (3));
  EXPECT_EQ (event_name (2), "net-connection-added");
  EXPECT_EQ (event_value (2, "path"), connection (2));

  Error error;
  ASSERT_TRUE (halvix_test_mock_emit_signal (daemon, connection (1).c_str (), kConnection,
                                             "Updated", g_variant_new ("()"), error)) << error;
  ASSERT_TRUE (wait_for_events (4));
  EXPECT_EQ (event_name (3), "net-connection-updated");
  EXPECT_EQ (event_value (3, "path"), connection (1));
  // Updated has no arguments, so the file name is the one remembered from the appearance.
  EXPECT_EQ (event_value (3, "filename"),
             "/etc/NetworkManager/system-connections/eth0.nmconnection");

  ASSERT_TRUE (halvix_test_mock_remove_managed_object (daemon, connection (2).c_str (), error))
      << error;
  ASSERT_TRUE (wait_for_events (5));
  EXPECT_EQ (event_name (4), "net-connection-removed");
  EXPECT_EQ (event_value (4, "path"), connection (2));

  /* A vanishing removes both kinds. */
  halvix_test_mock_kill (daemon);
  // Five events plus the removals of eth0 and profile 1 make seven; profile 2 has already gone.
  ASSERT_TRUE (wait_for_events (7));
  names = {event_name (5), event_name (6)};
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, (std::vector<std::string>{"net-connection-removed", "net-device-removed"}));
  drain ();
  // Waiting for seven would not notice an eighth, so the count is checked exactly once the loop is
  // drained.
  EXPECT_EQ (halvix_test_host_n_events (host ()), 7u);
  EXPECT_EQ (network_devices_plugin_get_failures (plugin.get ()), 0u);
}

}  // namespace
