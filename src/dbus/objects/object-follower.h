/* Private to libhalvix: the object-tree followers of a HalvixPluginDbus,
 * and the hooks the name watch and the records call.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "halvix-private.h"

#include <vector>

namespace halvix::trees {

struct Follower;

/* The followers of a plugin: a part of its one Private. */
struct Trees {
  std::vector<Follower *> followers;
  guint                   next_number = 1;
  int                     registering = 0;  /* a follower's own (un)registration */
};

/* Right before service_up runs for an appearance: each follower reads its
 * tree and starts following it. */
void up (HalvixPluginDbus *plugin);
/* The name lost its owner, the records' proxies still in place: every
 * followed object is removed and reported. */
void vanished (HalvixPluginDbus *plugin);
/* Deinit, before the records are freed: the followers end, unreported,
 * their records removed. @records_valid FALSE (init over storage that was
 * never deinit'd): only what the followers hold themselves is let go. */
void end (HalvixPluginDbus *plugin, Trees *trees, bool records_valid);

/* Whether @id belongs to a follower's range while a registration or a
 * removal by the plugin itself is refused for it (the follower's own are
 * let through). */
bool refuses_id (const HalvixPluginDbus *plugin, int id);

/* Whether @id belongs to a live follower's range. */
bool is_followed_id (const HalvixPluginDbus *plugin, int id);

/* For calls and routes on an object of a follower that keeps every
 * interface: FALSE, with @error set (G_DBUS_ERROR_UNKNOWN_INTERFACE,
 * naming the object and the interfaces it has), when it lacks
 * @interface_name (the standard interfaces always pass). TRUE for any
 * other id. */
bool check_interface (const HalvixPluginDbus *plugin, int id, const char *interface_name,
                      GError **error);
/* Whether the proxies of @id's record are a follower's to feed: made as
 * lean mode's are (no rule, no message of their own) in either mode, with
 * their signals and property changes handed to them by the follower's one
 * subscription. */
bool carries (const HalvixPluginDbus *plugin, int id);
/* Whether that follower keeps the properties' values: else, in the
 * default mode, @id's proxies read and follow their own. */
bool keeps_values (const HalvixPluginDbus *plugin, int id);
/* Default mode: @proxy (@id's method or property proxy, made without
 * loading) gets the properties the follower keeps of its interface. */
void seed_proxy (const HalvixPluginDbus *plugin, int id, GDBusProxy *proxy);

/* halvix_plugin_dbus_remove_route() of a property route: FALSE when
 * @number is none. */
bool remove_property_route (HalvixPluginDbus *plugin, guint number);

}  // namespace halvix::trees
