/* The bus daemon itself dies under a live plugin, by SIGTERM and by
 * SIGKILL: service_down runs, the process survives (exit-on-close is off on
 * the shared connection, as a host must set it), and every later call
 * fails with an error. A plugin made after the bus is back works again.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "reliability.h"

#include <signal.h>

namespace {

namespace ht = halvix::test;
using namespace halvix::reliability;

HALVIX_TEST_SYSTEM_BUS (ht::kBusConfig);

class BusLoss : public ::testing::TestWithParam<int> {};

TEST_P (BusLoss, ServiceDownRunsTheProcessSurvivesAndCallsFail)
{
  const int bus_signal = GetParam ();
  {
    KeepProcessOnBusLoss keep;
    ht::ServiceProcess service;
    ASSERT_TRUE (service.start ());
    bool closed_at_down = false;
    ht::ModePlugin plugin;
    plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
    plugin.on_down = [&] (ht::RecordingPlugin &p) {
      closed_at_down = p->connection != nullptr && g_dbus_connection_is_closed (p->connection);
    };
    ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
    ASSERT_TRUE (plugin.add (2, service.bus_name (), ht::object_path (1)));
    ASSERT_TRUE (plugin.wait_ups (1));
    ASSERT_TRUE (service.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                               g_variant_new ("(ss)", "k", "v")));
    ASSERT_TRUE (plugin.wait_signals (1));

    ht::system_bus ().stop (bus_signal);
    ASSERT_TRUE (plugin.wait_downs (1));
    ht::drain_main_context ();
    EXPECT_EQ (plugin.reports, (std::vector<std::string>{ "up", "down" }));
    EXPECT_TRUE (closed_at_down) << "the vanishing came with an open connection";

    /* Every later call fails at once, with an error. */
    for (const int id : { 1, 2 })
      {
        EXPECT_TRUE (not_connected (echo (plugin.get (), id, 1)));
        EXPECT_TRUE (not_connected (get_name (plugin.get (), id)));
        EXPECT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), id, "Changed", nullptr));
      }
    /* Registration still works; the record waits for an appearance that
     * the lost bus will never report. */
    EXPECT_TRUE (plugin.add (3, service.bus_name (), ht::object_path (2)));
    EXPECT_EQ (echo (plugin.get (), 3, 1).code, G_IO_ERROR_NOT_CONNECTED);
    EXPECT_EQ (plugin.downs, 1);
    EXPECT_TRUE (g_dbus_connection_is_closed (keep.get ()));
    plugin.destroy ();
    service.kill (SIGKILL);
  }

  /* The bus is back. Once nothing holds the closed shared connection, GIO
   * makes a new one, and a plugin made now works: what a host does after a
   * bus restart. */
  ASSERT_TRUE (ht::system_bus ().start ());
  ht::system_bus ().use_as_system_bus ();
  ht::ServiceProcess again;
  ASSERT_TRUE (again.start ());
  ht::ModePlugin plugin;
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
  ASSERT_TRUE (plugin.add (1, again.bus_name (), ht::object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  EXPECT_EQ (echo (plugin.get (), 1, 7).reply,
             "('ping', 7, objectpath '" + ht::object_path (0) + "')");
  ASSERT_TRUE (again.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                           g_variant_new ("(ss)", "k", "v")));
  ASSERT_TRUE (plugin.wait_signals (1));
}

INSTANTIATE_TEST_SUITE_P (Signals, BusLoss, ::testing::Values (SIGTERM, SIGKILL),
                          [] (const auto &param_info) {
                            return std::string (param_info.param == SIGTERM ? "Sigterm" : "Sigkill");
                          });

}  // namespace
