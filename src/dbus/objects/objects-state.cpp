/* What live registration, removal, routes and asynchronous calls keep
 * beside a HalvixPluginDbus, and the hooks that keep it in step with the
 * name watch and the records.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/objects.h"
#include "objects/object-follower.h"
#include "record/plugin-private.h"

namespace halvix::objects {

namespace {

/* Ends what the latest appearance gave: proxies being made, routes' and
 * calls' hold on the connection. */
void
end_appearance (State *state)
{
  abandon_all_pending (state);
  unsubscribe_routes (state);
  cancel_all_calls (state);
  state->present = false;
  state->owner.clear ();
  g_clear_object (&state->connection);
}

}  // namespace

State *
lookup (const HalvixPluginDbus *plugin)
{
  dbus::Private *owner = dbus::lookup_private (plugin);
  return owner != nullptr ? &owner->objects : nullptr;
}

State *
ensure (HalvixPluginDbus *plugin)
{
  return &dbus::ensure_private (plugin)->objects;
}

State *
ref (State *state)
{
  dbus::private_ref (&state->priv);
  return state;
}

void
unref (gpointer data)
{
  dbus::private_unref (&static_cast<State *> (data)->priv);
}

void
appeared (HalvixPluginDbus *plugin, GDBusConnection *connection, const gchar *owner)
{
  State *state = ensure (plugin);
  end_appearance (state);
  state->connection = G_DBUS_CONNECTION (g_object_ref (connection));
  state->owner = owner;
}

void
up (HalvixPluginDbus *plugin)
{
  State *state = ensure (plugin);
  state->present = true;
  subscribe_routes (state);
  trees::up (plugin);
}

void
vanished (HalvixPluginDbus *plugin)
{
  trees::vanished (plugin);
  if (State *state = lookup (plugin))
    end_appearance (state);
}

void
registered (HalvixPluginDbus *plugin, HalvixPluginDbusConnection *record)
{
  State *state = lookup (plugin);
  /* Live only while the name has an owner: otherwise the next appearance
   * makes the proxies, as without the option. */
  if (state == nullptr || !state->live || state->connection == nullptr)
    return;
  start_proxies (state, record, nullptr);
}

void
record_freed (HalvixPluginDbusConnection *record)
{
  State *state = lookup (record->plugin);
  if (state == nullptr)
    return;
  end_routes_of (state, record);
  cancel_calls_of (state, record);
  abandon_pending (state, record);
  dbus::forget (record->plugin, record);
}

void
end (State *state)
{
  end_all_routes (state);
  end_appearance (state);
  clear_ready (state);
}

}  // namespace halvix::objects
