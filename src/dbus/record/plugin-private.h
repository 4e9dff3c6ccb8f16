/* Private to the D-Bus plugin: the one state kept beside each record, which
 * owns every part of it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "record/dbus-private.h"
#include "objects/object-follower.h"
#include "objects/objects.h"

namespace halvix::dbus {

/* Everything a HalvixPluginDbus keeps beside its record, in the record's
 * GLib dataset (the public record has no room for it): the name watch's
 * appearance with the lean subscriptions, the rule and name checks and
 * the reconnection (watch); live registration, proxies being made and
 * their batches, routes and asynchronous calls (objects); the followers
 * (trees). One reference count: the dataset holds one, each callback in
 * flight one. Once the record lets go, plugin is NULL for every part, and
 * what is still in flight does nothing.
 *
 * Teardown (deinit, or init over a record never deinit'd), in this order:
 * the reconnection ends; the followers end, their records removed without
 * reports; routes, proxies being made and calls end; the appearance is
 * released; the state leaves the dataset. A vanishing: followers report
 * their objects removed, the objects' appearance ends, the watch's, then
 * the records' proxies go and service_down runs. A record's removal:
 * its routes, calls and proxies being made end, then its proxies go. */
struct Private {
  gint              refs = 1;
  HalvixPluginDbus *plugin;
  PluginState       watch{*this, plugin};
  objects::State    objects{*this, plugin};
  trees::Trees      trees;

  explicit Private (HalvixPluginDbus *p) : plugin (p) {}
  Private (const Private &) = delete;
  Private &operator= (const Private &) = delete;
};

Private *lookup_private (const HalvixPluginDbus *plugin);
Private *ensure_private (HalvixPluginDbus *plugin);
Private *private_ref (Private *owner);
void     private_unref (gpointer owner);
/* The teardown above. @records_valid FALSE: init over storage that was
 * never deinit'd, whose records must not be touched. */
void     teardown (HalvixPluginDbus *plugin, bool records_valid);

}  // namespace halvix::dbus
