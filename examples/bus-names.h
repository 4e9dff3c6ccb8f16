/* bus-names — an example plugin that turns the bus daemon's
 * NameOwnerChanged signal into host events.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef BUS_NAMES_H
#define BUS_NAMES_H

#include <halvix.h>

G_BEGIN_DECLS

/* The plugin's entry point, which its host calls by name after loading
 * the plugin's shared object (the stand-in host's convention, evhost.h).
 *
 * @producer_ref points to where the host keeps its event producer. Starts
 * the plugin in the thread-default main context, which the host iterates,
 * and returns its state, with the function that stops it in @stop. The
 * host calls that once, in the same thread: it withdraws every event the
 * plugin declared, frees it and returns the number of operations that
 * failed (declarations, dispatches, D-Bus calls); 0 for a clean run. */
HALVIX_PLUGIN_EXPORT gpointer halvix_plugin_entry (gconstpointer producer_ref,
                                                   guint (**stop) (gpointer plugin));

G_END_DECLS

#endif /* BUS_NAMES_H */
