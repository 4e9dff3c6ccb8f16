/* power-devices — the second example plugin: unlike bus-names, it leaves
 * the main loop to its host (it runs in whatever context the host
 * iterates), which is how a plugin is tested too (see
 * test-power-devices.cpp).
 *
 *   service            org.freedesktop.UPower
 *   object path        /org/freedesktop/UPower
 *   method interface   org.freedesktop.UPower
 *
 * Each time the service comes up it reads OnBattery, counts the devices
 * (EnumerateDevices) and sends one "power-service" event; each DeviceAdded
 * signal becomes a "device-added" event; a vanishing sends "power-service"
 * with the state "down". Its entry point makes it a loadable plugin:
 * `halvix-run power-devices.so` runs it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#define G_LOG_DOMAIN "power-devices"

#include "power-devices.h"

#include <halvix.h>

#define POWER_NAME       "org.freedesktop.UPower"
#define POWER_PATH       "/org/freedesktop/UPower"
#define POWER_INTERFACE  "org.freedesktop.UPower"
#define POWER_PROPERTIES "org.freedesktop.DBus.Properties"

enum { PATH_DAEMON = 1 };

struct _PowerDevicesPlugin {
  HalvixPluginDbus dbus; /* must be the first member */
  guint            n_failures;
};

static HalvixPlugin *
core (PowerDevicesPlugin *self)
{
  return &self->dbus.parent;
}

/* Sends @pairs (key, value, ...; NULL-terminated) as event @id. */
static void
dispatch (PowerDevicesPlugin *self, int id, const char *first_key, ...)
{
  GList *pairs = NULL;
  GError *error = NULL;
  va_list args;

  va_start (args, first_key);
  for (const char *key = first_key; key != NULL; key = va_arg (args, const char *))
    {
      pairs = g_list_prepend (pairs, (gpointer) key);
      pairs = g_list_prepend (pairs, va_arg (args, gpointer));
    }
  va_end (args);
  pairs = g_list_reverse (pairs);

  if (!halvix_plugin_dispatch_event_list (core (self), id, pairs, &error))
    {
      g_warning ("Could not send event %d: %s", id,
                 error != NULL ? error->message : "refused by the host");
      g_clear_error (&error);
      self->n_failures++;
    }
  g_list_free (pairs);
}

/* OnBattery, or FALSE (counted as a failure) when it cannot be read. */
static gboolean
read_on_battery (PowerDevicesPlugin *self)
{
  GError *error = NULL;
  GVariant *reply = halvix_plugin_dbus_get_property (
      &self->dbus, PATH_DAEMON, g_variant_new ("(ss)", POWER_INTERFACE, "OnBattery"), &error);
  GVariant *value = NULL;
  gboolean on_battery = FALSE;

  if (reply == NULL)
    {
      g_warning ("Reading OnBattery failed: %s", error->message);
      g_error_free (error);
      self->n_failures++;
      return FALSE;
    }
  g_variant_get (reply, "(v)", &value);
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_BOOLEAN))
    on_battery = g_variant_get_boolean (value);
  else
    self->n_failures++;
  g_variant_unref (value);
  g_variant_unref (reply);
  return on_battery;
}

/* The number of devices, or -1 (counted as a failure). */
static gint
count_devices (PowerDevicesPlugin *self)
{
  GError *error = NULL;
  GVariant *reply = halvix_plugin_dbus_method_call (&self->dbus, PATH_DAEMON, "EnumerateDevices",
                                                    NULL, &error);
  gint n = -1;

  if (reply == NULL)
    {
      g_warning ("EnumerateDevices failed: %s", error->message);
      g_error_free (error);
      self->n_failures++;
      return -1;
    }
  if (g_variant_is_of_type (reply, G_VARIANT_TYPE ("(ao)")))
    {
      GVariant *paths = g_variant_get_child_value (reply, 0);
      n = (gint) g_variant_n_children (paths);
      g_variant_unref (paths);
    }
  else
    self->n_failures++;
  g_variant_unref (reply);
  return n;
}

static void
on_service_up (HalvixPluginDbus *plugin)
{
  PowerDevicesPlugin *self = (PowerDevicesPlugin *) plugin;
  char devices[16];

  /* Subscriptions end with each vanishing: make it on every appearance. */
  if (!halvix_plugin_dbus_setup_signal (plugin, PATH_DAEMON, "DeviceAdded", NULL))
    self->n_failures++;
  const gboolean on_battery = read_on_battery (self);
  g_snprintf (devices, sizeof devices, "%d", count_devices (self));
  dispatch (self, POWER_DEVICES_EVENT_SERVICE, "state", "up", "on_battery",
            on_battery ? "true" : "false", "devices", devices, NULL);
}

static void
on_service_down (HalvixPluginDbus *plugin)
{
  dispatch ((PowerDevicesPlugin *) plugin, POWER_DEVICES_EVENT_SERVICE, "state", "down", NULL);
}

static void
on_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  const char *path;

  (void) id;
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(o)")))
    return;
  g_variant_get (parameters, "(&o)", &path);
  dispatch ((PowerDevicesPlugin *) plugin, POWER_DEVICES_EVENT_DEVICE_ADDED, "path", path, NULL);
}

static void
declare (PowerDevicesPlugin *self, int id, const char *name)
{
  if (!halvix_plugin_declare_event (core (self), id, (gpointer) name, NULL))
    {
      g_warning ("The host refused the declaration of event \"%s\"", name);
      self->n_failures++;
    }
}

PowerDevicesPlugin *
power_devices_plugin_new (gconstpointer producer_ref)
{
  PowerDevicesPlugin *self = g_new0 (PowerDevicesPlugin, 1);

  halvix_plugin_dbus_init (&self->dbus, producer_ref);
  self->dbus.service_up = on_service_up;
  self->dbus.service_down = on_service_down;
  self->dbus.signal_received = on_signal_received;

  declare (self, POWER_DEVICES_EVENT_DEVICE_ADDED, "device-added");
  declare (self, POWER_DEVICES_EVENT_SERVICE, "power-service");
  if (!halvix_plugin_dbus_setup_connection (&self->dbus, PATH_DAEMON, POWER_NAME, POWER_PATH,
                                            POWER_INTERFACE, POWER_PROPERTIES))
    self->n_failures++;
  return self;
}

guint
power_devices_plugin_get_failures (const PowerDevicesPlugin *self)
{
  return self->n_failures;
}

void
power_devices_plugin_free (PowerDevicesPlugin *self)
{
  if (self == NULL)
    return;
  /* Deinit withdraws every declared event, stops the watch and frees the
   * records. */
  halvix_plugin_dbus_deinit (&self->dbus);
  g_free (self);
}

static guint
stop_plugin (gpointer plugin)
{
  const guint failures = power_devices_plugin_get_failures (plugin);

  power_devices_plugin_free (plugin);
  return failures;
}

HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, guint (**stop) (gpointer plugin))
{
  *stop = stop_plugin;
  return power_devices_plugin_new (producer_ref);
}
