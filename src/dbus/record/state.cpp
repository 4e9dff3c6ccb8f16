/* The state kept beside the record: its dataset slot, its references and
 * its end, and the release of a record with its proxies.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"
#include "objects/objects.h"

namespace halvix::dbus {

namespace {

GQuark
state_quark ()
{
  static const GQuark quark = g_quark_from_static_string ("halvix-plugin-dbus-state");
  return quark;
}

}  // namespace

PluginState *
state_ref (PluginState *state)
{
  return side_state_ref (state);
}

void
state_unref (gpointer data)
{
  auto *state = static_cast<PluginState *> (data);
  if (side_state_unref_last (state))
    {
      name_check_free (state->name_check);
      delete state;
    }
}

PluginState *
ensure_state (HalvixPluginDbus *plugin)
{
  return side_state_ensure<PluginState> (plugin, state_quark (), state_unref);
}

/* Takes the state off the record: nothing of it runs for the record again. */
void
detach_state (HalvixPluginDbus *plugin)
{
  auto *state = static_cast<PluginState *> (
      g_dataset_id_remove_no_notify (plugin, state_quark ()));
  if (state == nullptr)
    return;
  reconnection_free (state);
  release_appearance (state);
  state->plugin = nullptr;
  state_unref (state);
}

/* A proxy may still be emitting "g-signal" when its record goes (GIO holds
 * its own reference during the emission), so the record's handlers are
 * disconnected before the record lets go of it: a pending handler must
 * never run with a freed record as its data. */
void
release_proxy (GDBusProxy **proxy, HalvixPluginDbusConnection *record)
{
  if (*proxy == nullptr)
    return;
  g_signal_handlers_disconnect_by_data (*proxy, record);
  g_clear_object (proxy);
}

void
connection_free (gpointer data)
{
  auto *record = static_cast<HalvixPluginDbusConnection *> (data);

  halvix::objects::record_freed (record);
  release_proxy (&record->method_proxy, record);
  release_proxy (&record->property_proxy, record);
  g_free (record->object_path);
  g_free (record);
}

}  // namespace halvix::dbus
