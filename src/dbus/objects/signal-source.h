/* Private to libhalvix: a follower of a service that announces its objects
 * with signals of its own (an added and a removed signal carrying the
 * object's path, and an enumeration method listing the paths), put in the
 * terms of the object table: the signals become InterfacesAdded and
 * InterfacesRemoved of the one interface, the reply a GetManagedObjects
 * reply. The follower's merge rules then apply unchanged.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "halvix-private.h"
#include "objects/object-table.h"

#include <memory>
#include <string>

namespace halvix::trees {

struct SignalSource {
  std::string interface_name;
  std::string added_signal;
  guint       added_index = 0;
  std::string removed_signal;
  guint       removed_index = 0;
  std::string enumerate_method;  /* empty: the signals alone */
  guint       enumerate_index = 0;

  /* @signal_name's @parameters fed to @table: the added signal as
   * InterfacesAdded (o, {interface_name: {}}), the removed one as
   * InterfacesRemoved (o, [interface_name]). Any other signal, or one
   * whose argument at the index is not an object path, changes nothing. */
  void signal (objects::ObjectTable &table, const gchar *signal_name, GVariant *parameters,
               objects::ObjectEvents &events) const;

  /* The enumeration's @reply (transfer full) as a GetManagedObjects reply
   * ((a{oa{sa{sv}}}), transfer full); NULL, with @error set, when the
   * reply is not one array whose elements hold an object path at the
   * index. */
  GVariant *tree (GVariant *reply, GError **error) const;
};

/* Starts following @source on @object_path; the arguments are checked
 * but for the plugin's names and the range, as
 * halvix_plugin_dbus_follow_objects() does. 0 when refused. */
guint follow_source (HalvixPluginDbus *plugin, const gchar *object_path,
                     std::unique_ptr<SignalSource> source, int first_id, int n_ids,
                     HalvixPluginDbusObjectFunc added, HalvixPluginDbusObjectFunc removed,
                     gpointer user_data, GDestroyNotify destroy);

}  // namespace halvix::trees
