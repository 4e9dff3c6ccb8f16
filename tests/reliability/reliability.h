/* Small helpers of the reliability tests, on top of the D-Bus harness.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "proxy-mode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace halvix::reliability {

namespace ht = halvix::test;

/* HALVIX_TEST_SCALE divides the counts of the heavy tests (scripts/test.sh
 * sets it for the valgrind pass); 1 when unset. */
inline int
scale ()
{
  const char *text = g_getenv ("HALVIX_TEST_SCALE");
  const int value = text != nullptr ? std::atoi (text) : 1;
  return value > 1 ? value : 1;
}

/* @count scaled down, but never below @floor. */
inline int
scaled (int count, int floor = 1)
{
  const int value = count / scale ();
  return value > floor ? value : floor;
}

/* Subscribes every registered id to @signal, as a plugin does from its
 * service_up slot. */
inline void
subscribe_all (HalvixPluginDbus *plugin, const char *signal)
{
  std::vector<int> ids;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    ids.push_back (GPOINTER_TO_INT (key));
  for (const int id : ids)
    EXPECT_TRUE (halvix_plugin_dbus_setup_signal (plugin, id, signal, nullptr));
}

/* The outcome of one call: the reply printed, or the error. */
struct CallResult {
  std::string reply;  /* "NULL" on failure */
  bool        has_error = false;
  GQuark      domain = 0;
  int         code = 0;
  std::string message;
};

inline CallResult
take (GVariant *reply, GError *error)
{
  CallResult result;
  result.reply = ht::print (reply);
  if (reply != nullptr)
    g_variant_unref (reply);
  if (error != nullptr)
    {
      result.has_error = true;
      result.domain = error->domain;
      result.code = error->code;
      result.message = error->message;
      g_error_free (error);
    }
  return result;
}

inline CallResult
echo (HalvixPluginDbus *plugin, int id, int number)
{
  GError *error = nullptr;
  GVariant *reply = halvix_plugin_dbus_method_call (plugin, id, "Echo",
                                                    g_variant_new ("(si)", "ping", number),
                                                    &error);
  return take (reply, error);
}

inline CallResult
get_name (HalvixPluginDbus *plugin, int id)
{
  GError *error = nullptr;
  GVariant *reply = halvix_plugin_dbus_get_property (
      plugin, id, g_variant_new ("(ss)", ht::kMethodInterface, "Name"), &error);
  return take (reply, error);
}

/* The call failed at once because the service (or the bus) is gone: no
 * reply, and G_IO_ERROR_NOT_CONNECTED. */
inline ::testing::AssertionResult
not_connected (const CallResult &result)
{
  if (result.reply == "NULL" && result.domain == G_IO_ERROR &&
      result.code == G_IO_ERROR_NOT_CONNECTED)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure ()
         << "reply " << result.reply << ", error "
         << (result.has_error ? result.message : std::string ("none"));
}

/* Holds GIO's shared system-bus connection with exit-on-close turned off,
 * as a host must: by default GIO raises SIGTERM in the process when the
 * bus goes away. The reference keeps the setting: the shared connection is
 * dropped (and made anew, with the default) once nobody holds it. */
class KeepProcessOnBusLoss {
 public:
  KeepProcessOnBusLoss ()
  {
    GError *error = nullptr;
    connection_ = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (connection_ == nullptr)
      {
        ADD_FAILURE () << "no system bus: " << error->message;
        g_error_free (error);
        return;
      }
    g_dbus_connection_set_exit_on_close (connection_, FALSE);
  }
  ~KeepProcessOnBusLoss () { g_clear_object (&connection_); }
  KeepProcessOnBusLoss (const KeepProcessOnBusLoss &) = delete;
  KeepProcessOnBusLoss &operator= (const KeepProcessOnBusLoss &) = delete;
  GDBusConnection *get () const { return connection_; }

 private:
  GDBusConnection *connection_ = nullptr;
};

/* Resident set size in bytes, from /proc/self/statm; 0 when unknown. */
inline long
resident_bytes ()
{
  gchar *text = nullptr;
  long pages = 0;
  if (g_file_get_contents ("/proc/self/statm", &text, nullptr, nullptr))
    {
      long size = 0;
      if (std::sscanf (text, "%ld %ld", &size, &pages) != 2)
        pages = 0;
      g_free (text);
    }
  return pages * sysconf (_SC_PAGESIZE);
}

}  // namespace halvix::reliability
