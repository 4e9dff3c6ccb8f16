/* The default signal route: one filter on the method proxies' "g-signal",
 * handed to the signal_received slot, and the two signal entry points.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

namespace halvix::dbus {

namespace {

void
on_proxy_signal (GDBusProxy *, const gchar *, const gchar *signal_name, GVariant *parameters,
                 gpointer user_data)
{
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (user_data);

  if (g_strcmp0 (signal_name, record->plugin->signal_name) != 0)
    return;
  halvix_plugin_dbus_signal_received (record->plugin, record->id, parameters);
}

}  // namespace

gboolean
default_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name, gpointer)
{
  HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    {
      g_debug ("halvix_plugin_dbus_setup_signal: refused %s: no object path is registered under "
               "id %d", signal_name != nullptr ? signal_name : "(null)", id);
      return FALSE;
    }

  /* One filter for the whole plugin: the last setup wins for every id. */
  g_free (plugin->signal_name);
  plugin->signal_name = g_strdup (signal_name);

  if (record->method_proxy != nullptr)
    g_signal_connect_data (record->method_proxy, "g-signal", G_CALLBACK (on_proxy_signal),
                           record, nullptr, static_cast<GConnectFlags> (0));
  return TRUE;
}

}  // namespace halvix::dbus

using namespace halvix::dbus;

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name,
                                 gpointer data)
{
  const auto slot = plugin->setup_signal;
  if (signal_name != nullptr)
    name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL, plugin->interface_name,
                    signal_name, nullptr);
  return slot != nullptr ? slot (plugin, id, signal_name, data) : FALSE;
}

HALVIX_EXPORT void
halvix_plugin_dbus_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  if (const auto slot = plugin->signal_received)
    slot (plugin, id, parameters);
}
