/* The plugin's one state: its dataset slot, its references and its
 * teardown, and the release of a record with its proxies.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/plugin-private.h"

namespace halvix::dbus {

namespace {

GQuark
state_quark ()
{
  static const GQuark quark = g_quark_from_static_string ("halvix-plugin-dbus-state");
  return quark;
}

}  // namespace

Private *
lookup_private (const HalvixPluginDbus *plugin)
{
  return static_cast<Private *> (g_dataset_id_get_data (plugin, state_quark ()));
}

Private *
ensure_private (HalvixPluginDbus *plugin)
{
  Private *owner = lookup_private (plugin);
  if (owner == nullptr)
    {
      owner = new Private (plugin);
      g_dataset_id_set_data_full (plugin, state_quark (), owner, private_unref);
    }
  return owner;
}

Private *
private_ref (Private *owner)
{
  g_atomic_int_inc (&owner->refs);
  return owner;
}

void
private_unref (gpointer data)
{
  auto *owner = static_cast<Private *> (data);
  if (g_atomic_int_dec_and_test (&owner->refs))
    delete owner;
}

PluginState::~PluginState ()
{
  name_check_free (name_check);
}

PluginState *
state_ref (PluginState *state)
{
  private_ref (&state->priv);
  return state;
}

void
state_unref (gpointer data)
{
  private_unref (&static_cast<PluginState *> (data)->priv);
}

PluginState *
ensure_state (HalvixPluginDbus *plugin)
{
  return &ensure_private (plugin)->watch;
}

void
teardown (HalvixPluginDbus *plugin, bool records_valid)
{
  Private *owner = lookup_private (plugin);
  if (owner == nullptr)
    return;
  private_ref (owner);
  reconnection_free (&owner->watch);
  trees::end (plugin, &owner->trees, records_valid);
  objects::end (&owner->objects);
  release_appearance (&owner->watch);
  g_dataset_id_remove_no_notify (plugin, state_quark ());
  owner->plugin = nullptr;
  private_unref (owner);  /* the dataset's */
  private_unref (owner);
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
