/* network-devices — the third example plugin: it follows the objects a
 * service creates at run time, through the service's ObjectManager, two
 * kinds of them.
 *
 *   service             org.freedesktop.NetworkManager
 *   object manager      /org/freedesktop
 *   followed interfaces org.freedesktop.NetworkManager.Device
 *                       (objects below /org/freedesktop/NetworkManager/Devices)
 *                       org.freedesktop.NetworkManager.Settings.Connection
 *                       (below /org/freedesktop/NetworkManager/Settings)
 *
 * Each device that appears becomes a "net-device-added" event, each that
 * goes a "net-device-removed" one, and each change of a device's State
 * property a "net-device-state" one. Each saved connection profile that
 * appears becomes a "net-connection-added" event, each that goes a
 * "net-connection-removed" one, and each of its Updated signals a
 * "net-connection-updated" one. The library reads the tree at each
 * appearance of the service, follows InterfacesAdded and
 * InterfacesRemoved, and gives every object an id of its follower's range
 * with a record of its own, on which the plugin adds one route: a
 * device's PropertiesChanged, a connection's Updated. One tree, two
 * followers: each follows one interface over a range of its own. A
 * vanishing reports every object removed, so the events stay paired.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#define G_LOG_DOMAIN "network-devices"

#include "network-devices.h"

#include <halvix.h>

#define NET_NAME       "org.freedesktop.NetworkManager"
#define NET_ROOT       "/org/freedesktop/NetworkManager"
#define NET_MANAGER    "/org/freedesktop"
#define NET_DEVICE     "org.freedesktop.NetworkManager.Device"
#define NET_CONNECTION "org.freedesktop.NetworkManager.Settings.Connection"
#define NET_PROPERTIES "org.freedesktop.DBus.Properties"

/* The plugin's own id (the daemon's root object, which fixes the names)
 * and the followers' ranges, apart from it and from each other. */
enum {
  ID_ROOT = 1,
  ID_FIRST_DEVICE = 1000,
  N_DEVICE_IDS = 100000,
  ID_FIRST_CONNECTION = ID_FIRST_DEVICE + N_DEVICE_IDS,
  N_CONNECTION_IDS = 100000
};

struct _NetworkDevicesPlugin {
  HalvixPluginDbus dbus;        /* must be the first member */
  GHashTable      *devices;     /* id -> the device's interface name (owned) */
  GHashTable      *connections; /* id -> the connection's file name (owned) */
  guint            device_follower;
  guint            connection_follower;
  guint            n_failures;
};

static HalvixPlugin *
core (NetworkDevicesPlugin *self)
{
  return &self->dbus.parent;
}

/* Sends @event with ("path", @path), (@key, @value) and, when @state is
 * not NULL, ("state", @state). */
static void
dispatch (NetworkDevicesPlugin *self, int event, const char *path, const char *key,
          const char *value, const char *state)
{
  GList *pairs = NULL;
  GError *error = NULL;

  pairs = g_list_append (pairs, (gpointer) "path");
  pairs = g_list_append (pairs, (gpointer) path);
  pairs = g_list_append (pairs, (gpointer) key);
  pairs = g_list_append (pairs, (gpointer) value);
  if (state != NULL)
    {
      pairs = g_list_append (pairs, (gpointer) "state");
      pairs = g_list_append (pairs, (gpointer) state);
    }
  if (!halvix_plugin_dispatch_event_list (core (self), event, pairs, &error))
    {
      g_warning ("Could not send event %d: %s", event,
                 error != NULL ? error->message : "refused by the host");
      g_clear_error (&error);
      self->n_failures++;
    }
  g_list_free (pairs);
}

/* PropertiesChanged of one device: its State, when it changed. */
static void
on_properties_changed (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                       const gchar *signal_name, GVariant *parameters, gpointer user_data)
{
  NetworkDevicesPlugin *self = (NetworkDevicesPlugin *) plugin;
  const char *changed_interface;
  GVariant *changed;
  guint32 state;
  char text[16];

  (void) interface_name, (void) signal_name, (void) user_data;
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sa{sv}as)")))
    return;
  g_variant_get (parameters, "(&s@a{sv}@as)", &changed_interface, &changed, NULL);
  if (g_strcmp0 (changed_interface, NET_DEVICE) == 0 &&
      g_variant_lookup (changed, "State", "u", &state))
    {
      const HalvixPluginDbusConnection *record =
          g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id));
      g_snprintf (text, sizeof text, "%u", state);
      dispatch (self, NETWORK_DEVICES_EVENT_STATE, record->object_path, "interface",
                g_hash_table_lookup (self->devices, GINT_TO_POINTER (id)), text);
    }
  g_variant_unref (changed);
}

static void
on_device_added (HalvixPluginDbus *plugin, int id, const gchar *object_path,
                 GVariant *interfaces, gpointer user_data)
{
  NetworkDevicesPlugin *self = user_data;
  const char *name = "";
  GVariant *device = interfaces != NULL ? g_variant_lookup_value (interfaces, NET_DEVICE, NULL)
                                        : NULL;

  /* The properties came with the object: no Get needed. */
  if (device != NULL)
    g_variant_lookup (device, "Interface", "&s", &name);
  g_hash_table_insert (self->devices, GINT_TO_POINTER (id), g_strdup (name));
  if (device != NULL)
    g_variant_unref (device);
  /* The route ends by itself when the device goes. */
  if (halvix_plugin_dbus_add_route (plugin, id, NET_PROPERTIES, "PropertiesChanged",
                                    on_properties_changed, NULL, NULL) == 0)
    self->n_failures++;
  dispatch (self, NETWORK_DEVICES_EVENT_ADDED, object_path, "interface",
            g_hash_table_lookup (self->devices, GINT_TO_POINTER (id)), NULL);
}

static void
on_device_removed (HalvixPluginDbus *plugin, int id, const gchar *object_path,
                   GVariant *interfaces, gpointer user_data)
{
  NetworkDevicesPlugin *self = user_data;

  (void) plugin, (void) interfaces;
  dispatch (self, NETWORK_DEVICES_EVENT_REMOVED, object_path, "interface",
            g_hash_table_lookup (self->devices, GINT_TO_POINTER (id)), NULL);
  g_hash_table_remove (self->devices, GINT_TO_POINTER (id));
}

/* Updated of one connection: its settings changed (the signal carries
 * none; a client that needs them calls GetSettings). */
static void
on_connection_updated (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                       const gchar *signal_name, GVariant *parameters, gpointer user_data)
{
  NetworkDevicesPlugin *self = (NetworkDevicesPlugin *) plugin;
  const HalvixPluginDbusConnection *record =
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id));

  (void) interface_name, (void) signal_name, (void) parameters, (void) user_data;
  dispatch (self, NETWORK_DEVICES_EVENT_CONNECTION_UPDATED, record->object_path, "filename",
            g_hash_table_lookup (self->connections, GINT_TO_POINTER (id)), NULL);
}

static void
on_connection_added (HalvixPluginDbus *plugin, int id, const gchar *object_path,
                     GVariant *interfaces, gpointer user_data)
{
  NetworkDevicesPlugin *self = user_data;
  const char *filename = "";
  GVariant *connection =
      interfaces != NULL ? g_variant_lookup_value (interfaces, NET_CONNECTION, NULL) : NULL;

  /* Filename came with the object; it is "" for a profile kept in memory. */
  if (connection != NULL)
    g_variant_lookup (connection, "Filename", "&s", &filename);
  g_hash_table_insert (self->connections, GINT_TO_POINTER (id), g_strdup (filename));
  if (connection != NULL)
    g_variant_unref (connection);
  /* A route on another interface than the plugin's method interface: one
   * match rule for every connection, and it ends with the connection. */
  if (halvix_plugin_dbus_add_route (plugin, id, NET_CONNECTION, "Updated", on_connection_updated,
                                    NULL, NULL) == 0)
    self->n_failures++;
  dispatch (self, NETWORK_DEVICES_EVENT_CONNECTION_ADDED, object_path, "filename",
            g_hash_table_lookup (self->connections, GINT_TO_POINTER (id)), NULL);
}

static void
on_connection_removed (HalvixPluginDbus *plugin, int id, const gchar *object_path,
                       GVariant *interfaces, gpointer user_data)
{
  NetworkDevicesPlugin *self = user_data;

  (void) plugin, (void) interfaces;
  dispatch (self, NETWORK_DEVICES_EVENT_CONNECTION_REMOVED, object_path, "filename",
            g_hash_table_lookup (self->connections, GINT_TO_POINTER (id)), NULL);
  g_hash_table_remove (self->connections, GINT_TO_POINTER (id));
}

static void
declare (NetworkDevicesPlugin *self, int id, const char *name)
{
  if (!halvix_plugin_declare_event (core (self), id, (gpointer) name, NULL))
    {
      g_warning ("The host refused the declaration of event \"%s\"", name);
      self->n_failures++;
    }
}

NetworkDevicesPlugin *
network_devices_plugin_new (gconstpointer producer_ref)
{
  static const gchar *const devices[] = { NET_DEVICE, NULL };
  static const gchar *const connections[] = { NET_CONNECTION, NULL };
  NetworkDevicesPlugin *self = g_new0 (NetworkDevicesPlugin, 1);

  halvix_plugin_dbus_init (&self->dbus, producer_ref);
  self->devices = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, g_free);
  self->connections = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, g_free);
  declare (self, NETWORK_DEVICES_EVENT_ADDED, "net-device-added");
  declare (self, NETWORK_DEVICES_EVENT_REMOVED, "net-device-removed");
  declare (self, NETWORK_DEVICES_EVENT_STATE, "net-device-state");
  declare (self, NETWORK_DEVICES_EVENT_CONNECTION_ADDED, "net-connection-added");
  declare (self, NETWORK_DEVICES_EVENT_CONNECTION_REMOVED, "net-connection-removed");
  declare (self, NETWORK_DEVICES_EVENT_CONNECTION_UPDATED, "net-connection-updated");

  /* Lean proxies: a tree of any size costs no match rule per device. */
  halvix_plugin_dbus_set_lean (&self->dbus, TRUE);
  if (!halvix_plugin_dbus_setup_connection (&self->dbus, ID_ROOT, NET_NAME, NET_ROOT, NET_DEVICE,
                                            NET_PROPERTIES))
    self->n_failures++;
  /* Two followers of the one manager: an object is each one's when it has
   * that one's interface, and each gives ids from its own range. */
  self->device_follower = halvix_plugin_dbus_follow_objects (
      &self->dbus, NET_MANAGER, devices, ID_FIRST_DEVICE, N_DEVICE_IDS, on_device_added,
      on_device_removed, self, NULL);
  self->connection_follower = halvix_plugin_dbus_follow_objects (
      &self->dbus, NET_MANAGER, connections, ID_FIRST_CONNECTION, N_CONNECTION_IDS,
      on_connection_added, on_connection_removed, self, NULL);
  if (self->device_follower == 0 || self->connection_follower == 0)
    self->n_failures++;
  return self;
}

guint
network_devices_plugin_get_failures (const NetworkDevicesPlugin *self)
{
  return self->n_failures;
}

void
network_devices_plugin_free (NetworkDevicesPlugin *self)
{
  if (self == NULL)
    return;
  /* Deinit withdraws the events, ends the followers (without reports) and
   * frees every record. */
  halvix_plugin_dbus_deinit (&self->dbus);
  g_hash_table_destroy (self->devices);
  g_hash_table_destroy (self->connections);
  g_free (self);
}

/* ---- Entry point -------------------------------------------------------- */

static guint
stop_plugin (gpointer plugin)
{
  const guint failures = network_devices_plugin_get_failures (plugin);

  network_devices_plugin_free (plugin);
  return failures;
}

HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, guint (**stop) (gpointer plugin))
{
  *stop = stop_plugin;
  return network_devices_plugin_new (producer_ref);
}
