/* The D-Bus service plugin: the name watch, per-id proxies, the signal
 * filter, method calls and property reads.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "halvix-private.h"

namespace {

HalvixPluginDbusConnection *
lookup_connection (const HalvixPluginDbus *plugin, int id)
{
  return static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
}

/* A proxy may still be emitting "g-signal" when its record goes (GIO holds
 * its own reference during the emission), so the record's handlers are
 * disconnected before the record lets go of it: a pending handler must
 * never run with a freed record as its data. */
void
release_proxy (GDBusProxy **proxy, HalvixPluginDbusConnection *record)
{
  if (*proxy == nullptr)
    return;
  g_signal_handlers_disconnect_by_data (*proxy, record);
  g_clear_object (proxy);
}

void
connection_free (gpointer data)
{
  auto *record = static_cast<HalvixPluginDbusConnection *> (data);

  release_proxy (&record->method_proxy, record);
  release_proxy (&record->property_proxy, record);
  g_free (record->object_path);
  g_free (record);
}

/* ---- The name watch ----------------------------------------------------- */

GDBusProxy *
make_proxy (const HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record,
            const gchar *interface_name)
{
  halvix::ErrorPtr error;
  GDBusProxy *proxy = g_dbus_proxy_new_sync (plugin->connection, G_DBUS_PROXY_FLAGS_NONE,
                                             nullptr, plugin->bus_name, record->object_path,
                                             interface_name, nullptr,
                                             halvix::ErrorOut (error));
  if (proxy == nullptr)
    g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not setup proxy: %s",
           error != nullptr ? error->message : "unknown error");
  return proxy;
}

void
create_proxies (gpointer, gpointer value, gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);
  auto *record = static_cast<HalvixPluginDbusConnection *> (value);

  record->method_proxy = make_proxy (plugin, record, plugin->interface_name);
  if (record->method_proxy != nullptr && plugin->property_interface_name != nullptr)
    record->property_proxy = make_proxy (plugin, record, plugin->property_interface_name);
}

void
release_proxies (gpointer, gpointer value, gpointer)
{
  auto *record = static_cast<HalvixPluginDbusConnection *> (value);

  release_proxy (&record->method_proxy, record);
  release_proxy (&record->property_proxy, record);
}

void
on_name_appeared (GDBusConnection *connection, const gchar *, const gchar *, gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);

  plugin->connection = connection;
  g_hash_table_foreach (plugin->connections, create_proxies, plugin);
  halvix_plugin_dbus_service_up (plugin);
}

void
on_name_vanished (GDBusConnection *, const gchar *, gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);

  g_hash_table_foreach (plugin->connections, release_proxies, nullptr);
  halvix_plugin_dbus_service_down (plugin);
}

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

/* ---- Signals ------------------------------------------------------------ */

void
on_proxy_signal (GDBusProxy *, const gchar *, const gchar *signal_name, GVariant *parameters,
                 gpointer user_data)
{
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (user_data);

  if (g_strcmp0 (signal_name, record->plugin->signal_name) != 0)
    return;
  halvix_plugin_dbus_signal_received (record->plugin, record->id, parameters);
}

gboolean
default_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name, gpointer)
{
  HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return FALSE;

  /* One filter for the whole plugin: the last setup wins for every id. */
  g_free (plugin->signal_name);
  plugin->signal_name = g_strdup (signal_name);

  if (record->method_proxy != nullptr)
    g_signal_connect_data (record->method_proxy, "g-signal", G_CALLBACK (on_proxy_signal),
                           record, nullptr, static_cast<GConnectFlags> (0));
  return TRUE;
}

/* ---- Calls -------------------------------------------------------------- */

/* A refused call still consumes a floating @parameters, as GIO would. */
G_GNUC_PRINTF (4, 5) GVariant *
refuse_call (GVariant *parameters, GError **error, GIOErrorEnum code, const char *format, ...)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  va_list args;
  va_start (args, format);
  g_propagate_error (error, g_error_new_valist (G_IO_ERROR, code, format, args));
  va_end (args);
  return nullptr;
}

/* GIO answers a bad method name or non-tuple parameters with a critical and
 * no error, so they are refused here, right before the call. */
GVariant *
call_proxy (GDBusProxy *proxy, const gchar *method_name, GVariant *parameters, GError **error)
{
  if (method_name == nullptr || !g_dbus_is_member_name (method_name))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "Not a D-Bus method name: %s", method_name ? method_name : "(null)");
  if (parameters != nullptr && !g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "The parameters of a call must be a tuple");
  return g_dbus_proxy_call_sync (proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, error);
}

}  // namespace

/* ---- Lifecycle ---------------------------------------------------------- */

HALVIX_EXPORT void
halvix_plugin_dbus_init (HalvixPluginDbus *plugin, gconstpointer producer_ref)
{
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

/* ---- Registration and the watch's dispatchers --------------------------- */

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
    return TRUE;

  plugin->bus_name = g_strdup (bus_name);
  plugin->interface_name = g_strdup (interface_name);
  plugin->property_interface_name = g_strdup (property_interface_name);
  plugin->watcher_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, plugin->bus_name,
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                         on_name_vanished, plugin, nullptr);
  return TRUE;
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

/* ---- Signals and calls --------------------------------------------------- */

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name,
                                 gpointer data)
{
  const auto slot = plugin->setup_signal;
  return slot != nullptr ? slot (plugin, id, signal_name, data) : FALSE;
}

HALVIX_EXPORT void
halvix_plugin_dbus_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  if (const auto slot = plugin->signal_received)
    slot (plugin, id, parameters);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                GVariant *parameters, GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (record->method_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No method proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  return call_proxy (record->method_proxy, method_name, parameters, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_get_property (HalvixPluginDbus *plugin, int id, GVariant *parameters,
                                 GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (plugin->property_interface_name == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_SUPPORTED,
                        "No property interface is set, so id %d has no property proxy", id);
  if (record->property_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No property proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  return call_proxy (record->property_proxy, "Get", parameters, error);
}
