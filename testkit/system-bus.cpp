/* The private bus as this process's system bus: a link named in
 * DBUS_SYSTEM_BUS_ADDRESS from the first time a bus is made the system bus
 * (the address the process was given stays until then), and GIO's shared
 * connection to it across the bus's stops (exit-on-close off, let go of
 * once closed).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace halvix::testkit {

namespace {

/* The process keeps the DBUS_SYSTEM_BUS_ADDRESS it was given (or none)
 * until the first halvix_test_bus_use_as_system_bus(): that call makes a
 * directory of the kit's with a symbolic link in it, and sets the variable,
 * once, to the link; every call then points the link at a bus's socket.
 * Connecting follows the link, so GIO's shared system-bus connection goes to
 * whichever bus it points at when GIO connects, and the environment changes
 * only that once (setenv() is not thread-safe). */
gchar *link_dir = nullptr; /* NULL: not made yet, or it could not be */
bool   link_tried = false;

std::string
link_path ()
{
  return std::string (link_dir) + "/system_bus_socket";
}

void
remove_link ()
{
  g_remove (link_path ().c_str ());
  g_rmdir (link_dir);
  g_clear_pointer (&link_dir, g_free);
}

/* At the first call only: makes the link's directory and names the link in
 * the environment. Without a directory, use_as_system_bus() falls back on
 * setting the bus's own address at each call. */
void
export_system_bus_link ()
{
  if (link_tried)
    return;
  link_tried = true;
  GError *error = nullptr;
  link_dir = halvix_test_make_temp_dir ("system-bus", &error);
  if (link_dir == nullptr)
    {
      g_debug ("%s; the system bus is named by its address instead", error->message);
      g_error_free (error);
      return;
    }
  gchar *address = g_strconcat ("unix:path=", link_dir, "/system_bus_socket", nullptr);
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  g_free (address);
  atexit (remove_link);
}

}  // namespace

bool
is_system_bus_address (const char *address)
{
  const char *env = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || env == nullptr)
    return false;
  if (strcmp (address, env) == 0)
    return true;
  if (link_dir == nullptr || !g_str_has_prefix (address, "unix:path="))
    return false;
  const char *path = address + strlen ("unix:path=");
  const std::string socket (path, strcspn (path, ","));
  gchar *target = g_file_read_link (link_path ().c_str (), nullptr);
  const bool same = target != nullptr && socket == target;
  g_free (target);
  return same;
}

/* Whether the system-bus link points at this bus's socket. */
bool
is_system_bus (const HalvixTestBus *bus)
{
  if (bus->dir.empty ())
    return false;
  if (link_dir == nullptr)
    {
      const char *env = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
      return env != nullptr && g_str_has_prefix (env, ("unix:path=" + socket_path (bus)).c_str ());
    }
  gchar *target = g_file_read_link (link_path ().c_str (), nullptr);
  const bool same = target != nullptr && socket_path (bus) == target;
  g_free (target);
  return same;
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
  export_system_bus_link ();
  if (link_dir == nullptr)
    {
      g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str (), TRUE);
      return;
    }
  /* A new link renamed over the old one: never a moment without one. */
  const std::string link = link_path (), fresh = link + ".new";
  g_remove (fresh.c_str ());
  if (symlink (socket_path (bus).c_str (), fresh.c_str ()) != 0 ||
      g_rename (fresh.c_str (), link.c_str ()) != 0)
    g_critical ("Could not point %s at %s: %s", link.c_str (), socket_path (bus).c_str (),
                g_strerror (errno));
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
