/* Live registration and removal: records that come and go while the
 * watched name has an owner.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/objects.h"
#include "objects/object-follower.h"

#include <utility>

using namespace halvix::objects;

HALVIX_EXPORT gboolean
halvix_plugin_dbus_set_live (HalvixPluginDbus *plugin, gboolean live)
{
  if (plugin->bus_name != nullptr)
    return FALSE;
  ensure (plugin)->live = live != FALSE;
  return TRUE;
}

HALVIX_EXPORT void
halvix_plugin_dbus_set_ready_func (HalvixPluginDbus *plugin, HalvixPluginDbusReadyFunc func,
                                   gpointer user_data, GDestroyNotify destroy)
{
  State *state = ensure (plugin);
  clear_ready (state);
  state->ready = func;
  state->ready_data = user_data;
  state->ready_destroy = destroy;
}

namespace halvix::objects {

gboolean
register_live (HalvixPluginDbus *plugin, int id, const gchar *object_path)
{
  State *state = ensure (plugin);
  const bool live = std::exchange (state->live, true);
  const gboolean stored =
      halvix_plugin_dbus_setup_connection (plugin, id, nullptr, object_path, nullptr, nullptr);
  state->live = live;
  return plugin->bus_name != nullptr && stored;
}

bool
make_proxies (HalvixPluginDbus *plugin, const std::vector<int> &ids, BatchDone done,
              gpointer data)
{
  State *state = ensure (plugin);
  if (state->connection == nullptr)
    return false;
  std::vector<HalvixPluginDbusConnection *> records;
  records.reserve (ids.size ());
  for (const int id : ids)
    {
      HalvixPluginDbusConnection *record = dbus::lookup_connection (plugin, id);
      if (record != nullptr && record->method_proxy == nullptr &&
          state->pending.count (record) == 0)
        records.push_back (record);
    }
  start_batch (state, &records, done, data);
  return true;
}

}  // namespace halvix::objects

/* The record's hash-table destroy function does the work, through
 * record_freed(), as for a replacement. */
HALVIX_EXPORT gboolean
halvix_plugin_dbus_remove_connection (HalvixPluginDbus *plugin, int id)
{
  if (halvix::trees::refuses_id (plugin, id))
    return FALSE;  /* a follower's */
  return g_hash_table_remove (plugin->connections, GINT_TO_POINTER (id));
}
