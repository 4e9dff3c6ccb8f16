/* Client-side helpers of the D-Bus benchmarks.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-client.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

// The first call connects and the function static keeps that connection for the rest of the
// process. GIO hands out one shared system bus connection, so the first call must come after
// BenchBus has pointed the system bus address at the private daemon.
GDBusConnection *
system_bus ()
{
  static GDBusConnection *connection = [] {
    GError *error = nullptr;
    GDBusConnection *c = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (c == nullptr)
      {
        std::fprintf (stderr, "No bus: %s\n", error->message);
        std::exit (1);
      }
    /* The benchmarks stop the bus before they exit. */
    g_dbus_connection_set_exit_on_close (c, FALSE);
    return c;
  }();
  return connection;
}

void
ping_bus (const char *path)
{
  // A failed ping gives a null reply and is otherwise ignored.
  GVariant *reply = g_dbus_connection_call_sync (
      system_bus (), "org.freedesktop.DBus", path, "org.freedesktop.DBus.Peer", "Ping", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
}

// A null reply_type accepts a reply of any type. The returned reply is never null, as a failure
// ends the process, and the caller must unref it.
GVariant *
control_call (const char *method, GVariant *parameters, const char *reply_type)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      system_bus (), kControlName, kControlPath, kControlInterface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE (reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (reply == nullptr)
    {
      std::fprintf (stderr, "Control call %s failed: %s\n", method, error->message);
      std::exit (1);
    }
  return reply;
}

gint64
acquire_name ()
{
  // GIO turns a reply of another type into an error, so the unpacking below can rely on one int64.
  GVariant *reply = control_call ("Acquire", nullptr, "(x)");
  gint64 at;
  g_variant_get (reply, "(x)", &at);
  g_variant_unref (reply);
  return at;
}

void
release_name ()
{
  g_variant_unref (control_call ("Release", nullptr, nullptr));
}

void
request_emit (guint32 count, guint32 index)
{
  /* No callback: GIO sends it as a call that expects no reply. */
  g_dbus_connection_call (system_bus (), kControlName, kControlPath, kControlInterface, "Emit",
                          g_variant_new ("(uu)", count, index), nullptr, G_DBUS_CALL_FLAGS_NONE,
                          -1, nullptr, nullptr, nullptr);
}

void
emit_each (guint32 n_objects)
{
  g_variant_unref (control_call ("EmitEach", g_variant_new ("(u)", n_objects), nullptr));
  /* Every Tick came in before the reply, so its dispatch is queued. */
  halvix_test_drain_main_context ();
}

std::string
object_path (guint32 index)
{
  return std::string (kObjectRoot) + "/" + std::to_string (index);
}

namespace {

void
on_done (GDBusConnection *, const char *, const char *, const char *, const char *,
         GVariant *parameters, gpointer user_data)
{
  auto *watch = static_cast<DoneWatch *> (user_data);
  g_variant_get (parameters, "(u)", &watch->count);
  watch->done = true;
}

}  // namespace

// Subscribe before calling request_emit, or Done may pass unseen. The handler writes through this
// pointer, and it runs only while the main context is iterated, as wait_until does.
DoneWatch::DoneWatch ()
    : id_ (g_dbus_connection_signal_subscribe (system_bus (), nullptr, kControlInterface, "Done",
                                               kControlPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               on_done, this, nullptr))
{
}

DoneWatch::~DoneWatch ()
{
  g_dbus_connection_signal_unsubscribe (system_bus (), id_);
}

}  // namespace bench
