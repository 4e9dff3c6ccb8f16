/* Match rules: their text, and the calls to the bus that add or remove
 * them.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

namespace halvix::dbus {

std::string
signal_rule (const gchar *sender, const gchar *interface_name, const gchar *object_path)
{
  std::string rule = std::string ("type='signal',sender='") + sender + "',interface='" +
                     interface_name + "'";
  if (object_path != nullptr)
    rule += std::string (",path='") + object_path + "'";
  return rule;
}

std::string
properties_changed_rule (const gchar *sender, const gchar *interface_name)
{
  return std::string ("type='signal',sender='") + sender +
         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" +
         interface_name + "'";
}

/* A call to the bus about a match rule; without @callback no reply is
 * asked for. */
void
bus_match_call (GDBusConnection *connection, const char *method, const std::string &rule,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer data)
{
  g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", method, g_variant_new ("(s)", rule.c_str ()),
                          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback, data);
}

}  // namespace halvix::dbus
