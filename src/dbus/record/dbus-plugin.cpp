/* The D-Bus service plugin's lifecycle (init, new, deinit, destroy) and the
 * dispatchers of the watch's service_up and service_down slots.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/plugin-private.h"

using namespace halvix::dbus;

HALVIX_EXPORT void
halvix_plugin_dbus_init (HalvixPluginDbus *plugin, gconstpointer producer_ref)
{
  /* Left by a record at this address that was never deinit'd. */
  teardown (plugin, false);
  plugin->setup_signal = default_setup_signal;
  halvix_plugin_init (&plugin->parent, producer_ref);
  plugin->bus_name = nullptr;
  plugin->interface_name = nullptr;
  plugin->property_interface_name = nullptr;
  plugin->signal_name = nullptr;
  plugin->watcher_id = 0;
  plugin->connections = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr,
                                               connection_free);
  plugin->service_up = nullptr;
  plugin->service_down = nullptr;
}

HALVIX_EXPORT HalvixPluginDbus *
halvix_plugin_dbus_new (gconstpointer producer_ref)
{
  auto *plugin = g_new0 (HalvixPluginDbus, 1);
  halvix_plugin_dbus_init (plugin, producer_ref);
  return plugin;
}

HALVIX_EXPORT void
halvix_plugin_dbus_deinit (HalvixPluginDbus *plugin)
{
  /* The undeclare slot runs while the watch and the proxies are in place. */
  halvix_plugin_deinit (&plugin->parent);

  g_clear_pointer (&plugin->bus_name, g_free);
  if (plugin->watcher_id != 0)
    g_bus_unwatch_name (plugin->watcher_id);
  teardown (plugin, true);
  g_clear_pointer (&plugin->connections, g_hash_table_destroy);
  g_clear_pointer (&plugin->interface_name, g_free);
  g_clear_pointer (&plugin->property_interface_name, g_free);
  g_clear_pointer (&plugin->signal_name, g_free);
  plugin->setup_signal = nullptr;
  plugin->service_up = nullptr;
  plugin->service_down = nullptr;
}

HALVIX_EXPORT void
halvix_plugin_dbus_destroy (HalvixPluginDbus *plugin)
{
  halvix_plugin_dbus_deinit (plugin);
  g_free (plugin);
}

HALVIX_EXPORT void
halvix_plugin_dbus_service_up (HalvixPluginDbus *plugin)
{
  if (const auto slot = plugin->service_up)
    slot (plugin);
}

HALVIX_EXPORT void
halvix_plugin_dbus_service_down (HalvixPluginDbus *plugin)
{
  if (const auto slot = plugin->service_down)
    slot (plugin);
}
