/* The private bus as this process's system bus: naming it in
 * DBUS_SYSTEM_BUS_ADDRESS, and GIO's shared connection to it across the
 * bus's stops (exit-on-close off, let go of once closed).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <string>

namespace halvix::testkit {

/* Whether DBUS_SYSTEM_BUS_ADDRESS names this bus's socket. */
bool
is_system_bus (const HalvixTestBus *bus)
{
  const char *env = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  if (env == nullptr || bus->dir.empty ())
    return false;
  const std::string prefix = "unix:path=" + socket_path (bus);
  return g_str_has_prefix (env, prefix.c_str ()) &&
         (env[prefix.size ()] == '\0' || env[prefix.size ()] == ',');
}

namespace {

GDBusConnection *kept_connection = nullptr;

/* A call on @connection; TRUE when it failed because the connection is
 * closed. The call goes through the connection's lock, so once it says
 * so, GIO has also queued the news of the closing for the main context. */
bool
call_finds_closed (GDBusConnection *connection)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &error);
  if (reply != nullptr)
    g_variant_unref (reply);
  const bool closed = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  g_clear_error (&error);
  return closed;
}

}  // namespace

void
forget_closed_connection ()
{
  if (kept_connection != nullptr && g_dbus_connection_is_closed (kept_connection))
    g_clear_object (&kept_connection);
}

/* Once GIO has seen the kept connection close (with exit-on-close off),
 * holding it would only make GIO hand the closed connection out again.
 * Each call waits on the connection's worker, which sees the bus go within
 * a call or two. */
void
let_go_of_lost_connection ()
{
  if (kept_connection == nullptr)
    return;
  for (int i = 0; i < 100 && !call_finds_closed (kept_connection); i++)
    {
    }
  call_finds_closed (kept_connection);
  g_clear_object (&kept_connection);
}

}  // namespace halvix::testkit

using namespace halvix::testkit;

void
halvix_test_bus_use_as_system_bus (const HalvixTestBus *bus)
{
  g_return_if_fail (bus != nullptr && !bus->address.empty ());
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str (), TRUE);
}

void
halvix_test_keep_process_on_bus_loss (void)
{
  GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (connection == nullptr)
    return; /* no bus, so nothing to lose */
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  g_clear_object (&kept_connection);
  kept_connection = connection;
}
