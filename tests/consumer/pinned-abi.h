/* A re-declaration of the public records, member for member, written out
 * independently of <halvix.h>. Plugins compiled against an earlier header
 * rely on exactly this layout: the consumer programs check the installed
 * header against it, so that a reordered, resized or inserted member breaks
 * the check instead of those plugins.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef PINNED_ABI_H
#define PINNED_ABI_H

/* Stands in for each function pointer member. Only the place and size of a slot are compared,
   never its signature, so one type serves for all; no slot is called through it. */
typedef void (*PinnedSlot) (void);

/* Six pointers in a row, 48 bytes where a pointer takes 8. Object pointers are written as void *,
   since the type they point to does not affect the layout. */
typedef struct {
  void      *producer;
  void      *events;
  PinnedSlot declare_event;
  PinnedSlot undeclare_event;
  PinnedSlot dispatch_event;
  PinnedSlot dispatch_event_list;
} PinnedPlugin;

typedef struct {
  void *plugin;
  void *method_proxy;
  void *property_proxy;
  char *object_path;
  /* With 8-byte pointers this int sits at offset 32 and the record is padded to 40 bytes. */
  int   id;
} PinnedPluginDbusConnection;

typedef struct {
  /* Held by value and first, so that a pointer to the whole record is also a pointer to its base.
     With 8-byte pointers, bus_name then starts at offset 48. */
  PinnedPlugin parent;
  char        *bus_name;
  char        *interface_name;
  char        *property_interface_name;
  char        *signal_name;
  void        *connection;
  /* Four bytes between pointers: at offset 88 with 8-byte pointers, followed by 4 bytes of
     padding, so connections starts at 96. A change to an 8-byte type would move no neighbour and
     shows only in this member's size. */
  unsigned int watcher_id;
  void        *connections;
  PinnedSlot   setup_signal;
  PinnedSlot   service_up;
  PinnedSlot   service_down;
  PinnedSlot   signal_received;
  /* The last member, at offset 136 with 8-byte pointers, which gives a record of 144 bytes. */
  void        *user_data;
} PinnedPluginDbus;

/* X-macros over every member: M (public type, pinned type, member). */
#define PINNED_PLUGIN_MEMBERS(M)                                               \
  M (HalvixPlugin, PinnedPlugin, producer)                                     \
  M (HalvixPlugin, PinnedPlugin, events)                                       \
  M (HalvixPlugin, PinnedPlugin, declare_event)                                \
  M (HalvixPlugin, PinnedPlugin, undeclare_event)                              \
  M (HalvixPlugin, PinnedPlugin, dispatch_event)                               \
  M (HalvixPlugin, PinnedPlugin, dispatch_event_list)                          \
  M (HalvixPluginDbusConnection, PinnedPluginDbusConnection, plugin)           \
  M (HalvixPluginDbusConnection, PinnedPluginDbusConnection, method_proxy)     \
  M (HalvixPluginDbusConnection, PinnedPluginDbusConnection, property_proxy)   \
  M (HalvixPluginDbusConnection, PinnedPluginDbusConnection, object_path)      \
  M (HalvixPluginDbusConnection, PinnedPluginDbusConnection, id)               \
  M (HalvixPluginDbus, PinnedPluginDbus, parent)                               \
  M (HalvixPluginDbus, PinnedPluginDbus, bus_name)                             \
  M (HalvixPluginDbus, PinnedPluginDbus, interface_name)                       \
  M (HalvixPluginDbus, PinnedPluginDbus, property_interface_name)              \
  M (HalvixPluginDbus, PinnedPluginDbus, signal_name)                          \
  M (HalvixPluginDbus, PinnedPluginDbus, connection)                           \
  M (HalvixPluginDbus, PinnedPluginDbus, watcher_id)                           \
  M (HalvixPluginDbus, PinnedPluginDbus, connections)                          \
  M (HalvixPluginDbus, PinnedPluginDbus, setup_signal)                         \
  M (HalvixPluginDbus, PinnedPluginDbus, service_up)                           \
  M (HalvixPluginDbus, PinnedPluginDbus, service_down)                         \
  M (HalvixPluginDbus, PinnedPluginDbus, signal_received)                      \
  M (HalvixPluginDbus, PinnedPluginDbus, user_data)

/* Takes the public and the pinned type of each record for the checks on total size. A new record
   needs an entry here and its members in the list above; otherwise it is not checked. */
#define PINNED_RECORDS(R)                                                      \
  R (HalvixPlugin, PinnedPlugin)                                               \
  R (HalvixPluginDbusConnection, PinnedPluginDbusConnection)                   \
  R (HalvixPluginDbus, PinnedPluginDbus)

#endif /* PINNED_ABI_H */
