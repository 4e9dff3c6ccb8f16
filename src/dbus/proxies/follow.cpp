/* Records that get their proxies outside an appearance's synchronous
 * path, or go before the next one, kept in step with lean mode's routing
 * table and the rule check.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"
#include "objects/objects.h"

#include <algorithm>

namespace halvix::dbus {

bool
is_lean (HalvixPluginDbus *plugin)
{
  return ensure_state (plugin)->lean;
}

void
follow (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record)
{
  PluginState *state = ensure_state (plugin);
  if (!state->lean)
    {
      state->ids.push_back (record->id);
      return;
    }
  std::vector<int> &ids = state->ids_by_path[record->object_path];
  if (ids.empty ())
    state->paths.emplace_back (record->object_path);
  ids.push_back (record->id);
}

/* A record that goes takes its place in lean mode's routing, or in the
 * rule check's list, with it: one registered again on the path is routed
 * once, and records that come and go while the name stays up cost
 * nothing after they went. */
void
forget (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record)
{
  PluginState *state = ensure_state (plugin);
  if (record->method_proxy == nullptr)
    return;
  if (!state->lean)
    {
      const auto at = std::find (state->ids.begin (), state->ids.end (), record->id);
      if (at != state->ids.end ())
        state->ids.erase (at);
      return;
    }
  const auto found = state->ids_by_path.find (record->object_path);
  if (found == state->ids_by_path.end ())
    return;
  std::vector<int> &ids = found->second;
  ids.erase (std::remove (ids.begin (), ids.end (), record->id), ids.end ());
  if (!ids.empty ())
    return;
  state->ids_by_path.erase (found);
  state->paths.erase (std::remove (state->paths.begin (), state->paths.end (),
                                   std::string (record->object_path)),
                      state->paths.end ());
}

}  // namespace halvix::dbus
