/* power-devices — an example plugin that follows the power daemon
 * (org.freedesktop.UPower) and turns its devices into host events.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef POWER_DEVICES_H
#define POWER_DEVICES_H

#include <halvix.h>

G_BEGIN_DECLS

typedef struct _PowerDevicesPlugin PowerDevicesPlugin;

/* Events the plugin declares, with their pairs (all strings). */
enum {
  POWER_DEVICES_EVENT_DEVICE_ADDED = 1, /* "path": the device's object path */
  POWER_DEVICES_EVENT_SERVICE = 2       /* "state": "up" or "down"; when up also
                                         * "on_battery": "true"/"false" and
                                         * "devices": how many there are */
};

/* Declares the events and starts following the service on the system bus,
 * in the thread-default main context, which the host iterates.
 * @producer_ref points to where the host keeps its event producer. */
PowerDevicesPlugin *power_devices_plugin_new          (gconstpointer producer_ref);
/* Operations that failed so far: declarations, dispatches, D-Bus calls. */
guint               power_devices_plugin_get_failures (const PowerDevicesPlugin *self);
/* Withdraws the events and stops. */
void                power_devices_plugin_free         (PowerDevicesPlugin *self);

/* The entry point of the plugin's shared object (the stand-in host's
 * convention, evhost.h): power_devices_plugin_new(), with a stop function
 * that frees the plugin and returns its failures. */
HALVIX_PLUGIN_EXPORT gpointer halvix_plugin_entry (gconstpointer producer_ref,
                                                   guint (**stop) (gpointer plugin));

G_END_DECLS

#endif /* POWER_DEVICES_H */
