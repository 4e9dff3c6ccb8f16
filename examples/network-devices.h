/* network-devices — an example plugin that follows a network daemon's
 * devices and saved connection profiles through its object tree and turns
 * them into host events.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef NETWORK_DEVICES_H
#define NETWORK_DEVICES_H

#include <halvix.h>

G_BEGIN_DECLS

typedef struct _NetworkDevicesPlugin NetworkDevicesPlugin;

/* Events the plugin declares, with their pairs (all strings). */
enum {
  NETWORK_DEVICES_EVENT_ADDED = 1,   /* "path", "interface": a device appeared */
  NETWORK_DEVICES_EVENT_REMOVED = 2, /* "path", "interface": it went */
  NETWORK_DEVICES_EVENT_STATE = 3,   /* "path", "interface", "state": its State changed */
  NETWORK_DEVICES_EVENT_CONNECTION_ADDED = 4,   /* "path", "filename": a profile appeared */
  NETWORK_DEVICES_EVENT_CONNECTION_REMOVED = 5, /* "path", "filename": it went */
  NETWORK_DEVICES_EVENT_CONNECTION_UPDATED = 6  /* "path", "filename": its settings changed */
};

/* Declares the events and starts following the daemon on the system bus,
 * in the thread-default main context, which the host iterates.
 * @producer_ref points to where the host keeps its event producer. */
NetworkDevicesPlugin *network_devices_plugin_new          (gconstpointer producer_ref);
/* Operations that failed so far: declarations, dispatches, registrations. */
guint                 network_devices_plugin_get_failures (const NetworkDevicesPlugin *self);
/* Withdraws the events and stops. */
void                  network_devices_plugin_free         (NetworkDevicesPlugin *self);

/* The entry point of the plugin's shared object (the stand-in host's
 * convention, evhost.h): network_devices_plugin_new(), with a stop function
 * that frees the plugin and returns its failures. */
HALVIX_PLUGIN_EXPORT gpointer halvix_plugin_entry (gconstpointer producer_ref,
                                                   guint (**stop) (gpointer plugin));

G_END_DECLS

#endif /* NETWORK_DEVICES_H */
