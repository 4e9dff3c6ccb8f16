/* Registration of ids: the names checked, a record per id, the watch
 * started by the first one; and the lean opt-in, which only goes before it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "dbus-private.h"
#include "objects.h"

namespace {

/* GIO refuses invalid names by a critical and a NULL result without an
 * error, so they are refused here, before anything is stored. */
gboolean
registration_is_valid (const HalvixPluginDbus *plugin, const gchar *bus_name,
                       const gchar *object_path, const gchar *interface_name,
                       const gchar *property_interface_name)
{
  if (object_path == nullptr || !g_variant_is_object_path (object_path))
    return FALSE;
  if (plugin->bus_name != nullptr)
    return TRUE;  /* the names are fixed already; this call's are ignored */
  return bus_name != nullptr && g_dbus_is_name (bus_name) && interface_name != nullptr &&
         g_dbus_is_interface_name (interface_name) &&
         (property_interface_name == nullptr ||
          g_dbus_is_interface_name (property_interface_name));
}

}  // namespace

using namespace halvix::dbus;

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_connection (HalvixPluginDbus *plugin, int id, const gchar *bus_name,
                                     const gchar *object_path, const gchar *interface_name,
                                     const gchar *property_interface_name)
{
  if (!registration_is_valid (plugin, bus_name, object_path, interface_name,
                              property_interface_name))
    return FALSE;

  auto *record = g_new0 (HalvixPluginDbusConnection, 1);
  record->plugin = plugin;
  record->object_path = g_strdup (object_path);
  record->id = id;
  /* Replacing a record frees the earlier one, proxies included, at once. */
  g_hash_table_insert (plugin->connections, GINT_TO_POINTER (id), record);

  if (plugin->bus_name != nullptr)
    {
      halvix::objects::registered (plugin, record);
      return TRUE;
    }

  plugin->bus_name = g_strdup (bus_name);
  plugin->interface_name = g_strdup (interface_name);
  plugin->property_interface_name = g_strdup (property_interface_name);
  plugin->watcher_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, plugin->bus_name,
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                         on_name_vanished, plugin, nullptr);
  return TRUE;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_set_lean (HalvixPluginDbus *plugin, gboolean lean)
{
  if (plugin->bus_name != nullptr)
    return FALSE;
  ensure_state (plugin)->lean = lean != FALSE;
  return TRUE;
}
