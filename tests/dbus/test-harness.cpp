/* The D-Bus test harness itself: what the other D-Bus tests and the
 * reliability tests rely on.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The harness is tested against itself: failures it must raise are provoked inside
// EXPECT_NONFATAL_FAILURE, which passes when the expected message is recorded, and service
// processes and private buses are started, stopped and killed for real. Tests that start a service
// create a MainContextScope before it, so the scope outlives the service. A service uses the
// system bus set up here unless its options carry the address of a PrivateBus.
HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

TEST (Harness, WaitUntilFailsTheTestOnTimeout)
{
  MainContextScope context;
  // Starts as true so that the check below proves wait_until returned false and did not leave the
  // variable untouched.
  bool result = true;
  EXPECT_NONFATAL_FAILURE (
      result = wait_until ([] { return false; }, "nothing", std::chrono::milliseconds (20)),
      "Timed out after 20 ms waiting for nothing");
  EXPECT_FALSE (result);
  EXPECT_TRUE (wait_until ([] { return true; }, "at once"));
}

TEST (Harness, UncapturedWarningsFailTheTestAndCapturedOnesDoNot)
{
  // A null log domain is reported as "(default)", and the format arguments are already filled in:
  // "stray %d" with 1 is reported as "stray 1".
  EXPECT_NONFATAL_FAILURE (g_log (nullptr, G_LOG_LEVEL_WARNING, "stray %d", 1),
                           "Unexpected log message in (default): stray 1");
  EXPECT_NONFATAL_FAILURE (g_log ("Other", G_LOG_LEVEL_WARNING, "stray"),
                           "Unexpected log message in Other: stray");

  LogCapture capture;
  g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not setup proxy: %s", "why");
  EXPECT_THAT (capture.messages (), ElementsAre ("Could not setup proxy: why"));
  /* Other domains are not taken by the capture. */
  EXPECT_NONFATAL_FAILURE (g_log ("Other", G_LOG_LEVEL_WARNING, "stray"), "stray");
  // Still one message: the "Other" warning failed the test and was not recorded as well.
  EXPECT_EQ (capture.messages ().size (), 1u);
}

TEST (Harness, ServiceIsControlledOverTheSystemBus)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  EXPECT_GT (service.pid (), 0);
  EXPECT_TRUE (service.ping ());
  // The process lives on without its name, which lets acquire_name () take it back below.
  EXPECT_TRUE (service.release_name ());
  /* Signals only while the name is owned. */
  EXPECT_NONFATAL_FAILURE (service.emit (object_path (0), kMethodInterface, "Tick",
                                         g_variant_new ("(u)", 1u)),
                           "does not own its name");
  EXPECT_TRUE (service.acquire_name ());
  EXPECT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 3));
  EXPECT_TRUE (service.exit ());
  EXPECT_FALSE (service.running ());
  /* Same name again, after a clean exit and after SIGKILL. */
  ASSERT_TRUE (service.start ());
  service.kill (SIGKILL);
  ASSERT_TRUE (service.start ());
}

TEST (Harness, ASecondBusWithItsOwnPolicyRunsBesideTheSystemBus)
{
  MainContextScope context;
  PrivateBus second (kDenyStartBusConfig);
  ASSERT_TRUE (second.start ());
  EXPECT_NE (second.address (), system_bus ().address ());

  ServiceProcess::Options options;
  options.address = second.address ();
  ServiceProcess service (options);
  ASSERT_TRUE (service.start ());
  EXPECT_TRUE (service.ping ());

  GError *error = nullptr;
  // g_bus_get_sync would return the shared system bus connection, so the second bus needs one of
  // its own. MESSAGE_BUS_CONNECTION makes GDBus say Hello, which a bus demands before other calls.
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      second.address ().c_str (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE (connection, nullptr) << error->message;
  // The service already owns this name, so a permissive bus would answer "already running"; an
  // error here can come from the policy alone.
  VariantPtr reply (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new ("(su)", service.bus_name ().c_str (), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  EXPECT_EQ (reply, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED));
  g_clear_error (&error);
  g_dbus_connection_close_sync (connection, nullptr, nullptr);
  g_object_unref (connection);

  service.kill (SIGTERM);
}

TEST (Harness, BusRestartsOnTheSameSocket)
{
  PrivateBus bus;
  ASSERT_TRUE (bus.start ());
  const std::string first = bus.address ();
  ASSERT_TRUE (bus.restart (SIGKILL));
  EXPECT_NE (bus.address (), first); /* a new guid */
  // Compares what precedes the first comma: of "unix:path=/x,guid=1" that is "unix:path=/x", the
  // part clients connect to.
  EXPECT_EQ (bus.address ().substr (0, bus.address ().find (',')),
             first.substr (0, first.find (',')));

  MainContextScope context;
  ServiceProcess::Options options;
  options.address = bus.address ();
  ServiceProcess service (options);
  ASSERT_TRUE (service.start ());
  EXPECT_TRUE (service.ping ());
}

}  // namespace
