/* Registration of ids: the names checked, a record per id, the watch
 * started by the first one; and the lean opt-in, which only goes before it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"
#include "objects/objects.h"
#include "objects/object-follower.h"

namespace {

/* What each kind of argument must look like, for the refusals. */
constexpr char kPathRule[] =
    "it must start with '/' and have elements of [A-Za-z0-9_] separated by single '/', "
    "with no '/' at the end";
constexpr char kBusNameRule[] =
    "it must have two or more elements of [A-Za-z0-9_-] separated by '.', none starting with "
    "a digit, at most 255 bytes, or be a unique name such as ':1.42'";
constexpr char kInterfaceRule[] =
    "it must have two or more elements of [A-Za-z0-9_] separated by '.', none starting with "
    "a digit, at most 255 bytes";

/* @what: the argument; @kind: the D-Bus syntax it must have. */
gboolean
refuse (GError **error, const char *what, const char *value, const char *kind, const char *rule)
{
  if (value == nullptr)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "the %s is NULL", what);
  else
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                 "%s '%s' is not a valid D-Bus %s (%s)", what, value, kind, rule);
  return FALSE;
}

/* GIO refuses invalid names by a critical and a NULL result without an
 * error, so they are refused here, before anything is stored; @error
 * names the first invalid argument and why. */
gboolean
check_registration (const HalvixPluginDbus *plugin, const gchar *bus_name,
                    const gchar *object_path, const gchar *interface_name,
                    const gchar *property_interface_name, GError **error)
{
  if (object_path == nullptr || !g_variant_is_object_path (object_path))
    return refuse (error, "object path", object_path, "object path", kPathRule);
  if (plugin->bus_name != nullptr)
    return TRUE;  /* the names are fixed already; this call's are ignored */
  if (bus_name == nullptr || !g_dbus_is_name (bus_name))
    return refuse (error, "bus name", bus_name, "bus name", kBusNameRule);
  if (interface_name == nullptr || !g_dbus_is_interface_name (interface_name))
    return refuse (error, "interface name", interface_name, "interface name", kInterfaceRule);
  if (property_interface_name != nullptr && !g_dbus_is_interface_name (property_interface_name))
    return refuse (error, "property interface name", property_interface_name, "interface name",
                   kInterfaceRule);
  return TRUE;
}

/* The first registration, or halvix_plugin_dbus_watch(), fixes the names
 * and starts watching. */
void
start_watch (HalvixPluginDbus *plugin, const gchar *bus_name, const gchar *interface_name,
             const gchar *property_interface_name)
{
  plugin->bus_name = g_strdup (bus_name);
  plugin->interface_name = g_strdup (interface_name);
  plugin->property_interface_name = g_strdup (property_interface_name);
  plugin->watcher_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, plugin->bus_name,
                                         G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         halvix::dbus::on_name_appeared,
                                         halvix::dbus::on_name_vanished, plugin, nullptr);
}

}  // namespace

using namespace halvix::dbus;

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_connection (HalvixPluginDbus *plugin, int id, const gchar *bus_name,
                                     const gchar *object_path, const gchar *interface_name,
                                     const gchar *property_interface_name)
{
  if (halvix::trees::refuses_id (plugin, id))
    {
      g_debug ("halvix_plugin_dbus_setup_connection: id %d belongs to an object follower's range", id);
      return FALSE;
    }
  GError *error = nullptr;
  if (!check_registration (plugin, bus_name, object_path, interface_name,
                           property_interface_name, &error))
    {
      /* The result stays a bare FALSE; the reason is for whoever debugs. */
      g_debug ("halvix_plugin_dbus_setup_connection: id %d not registered: %s", id,
               error->message);
      g_error_free (error);
      return FALSE;
    }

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
  start_watch (plugin, bus_name, interface_name, property_interface_name);
  return TRUE;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_watch (HalvixPluginDbus *plugin, const gchar *bus_name,
                          const gchar *interface_name, const gchar *property_interface_name,
                          GError **error)
{
  if (plugin->bus_name != nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                   "the names are fixed already: the plugin watches %s", plugin->bus_name);
      return FALSE;
    }
  if (!check_registration (plugin, bus_name, "/", interface_name, property_interface_name,
                           error))
    return FALSE;
  start_watch (plugin, bus_name, interface_name, property_interface_name);
  return TRUE;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_check_connection (const HalvixPluginDbus *plugin, const gchar *bus_name,
                                     const gchar *object_path, const gchar *interface_name,
                                     const gchar *property_interface_name, GError **error)
{
  return check_registration (plugin, bus_name, object_path, interface_name,
                             property_interface_name, error);
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_set_lean (HalvixPluginDbus *plugin, gboolean lean)
{
  if (plugin->bus_name != nullptr)
    {
      g_debug ("halvix_plugin_dbus_set_lean: refused: the first registration fixed the proxy "
               "mode (bus name %s)", plugin->bus_name);
      return FALSE;
    }
  ensure_state (plugin)->lean = lean != FALSE;
  return TRUE;
}
