/* bus-names — an example plugin that turns the bus daemon's
 * NameOwnerChanged signal into host events.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef BUS_NAMES_H
#define BUS_NAMES_H

#include <glib.h>

G_BEGIN_DECLS

/* The plugin's entry point, called by its host.
 *
 * @producer_ref points to where the host keeps its event producer. Runs
 * the plugin in a main loop of its own until SIGINT or SIGTERM arrives,
 * then withdraws every event it declared and returns.
 *
 * Returns the number of operations that failed (declarations, dispatches,
 * D-Bus calls); 0 for a clean run. */
guint bus_names_plugin_run (gconstpointer producer_ref);

G_END_DECLS

#endif /* BUS_NAMES_H */
