/* The plugin core: declared events, the four slots and their defaults.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "halvix-private.h"

namespace {

/* A stored 0 and an absent id both read back as NULL. */
gpointer
lookup_handle (const HalvixPlugin *plugin, int id)
{
  return g_hash_table_lookup (plugin->events, GINT_TO_POINTER (id));
}

void
set_plugin_error (GError **error, HalvixPluginError code, const char *message)
{
  g_set_error_literal (error, HALVIX_PLUGIN_ERROR, code, message);
}

/* ---- Default declare and undeclare ------------------------------------- */

gboolean
default_declare_event (HalvixPlugin *plugin, int id, gpointer decl_arg1, gpointer decl_arg2)
{
  const int handle = event_producer_register_list (plugin->producer, decl_arg1, decl_arg2);

  /* Stored whatever the host said; an overwritten handle is not withdrawn. */
  g_hash_table_insert (plugin->events, GINT_TO_POINTER (id), GINT_TO_POINTER (handle));
  return handle != 0;
}

void
default_undeclare_event (HalvixPlugin *plugin, int id)
{
  const gpointer stored = lookup_handle (plugin, id);

  if (stored == nullptr)
    return;
  event_producer_undeclare (plugin->producer, GPOINTER_TO_INT (stored));
  g_hash_table_remove (plugin->events, GINT_TO_POINTER (id));
}

/* ---- Default dispatch --------------------------------------------------- */

void
default_dispatch_event (HalvixPlugin *plugin, int id, gpointer first, gpointer second)
{
  const int handle = GPOINTER_TO_INT (lookup_handle (plugin, id));

  if (handle <= 0)
    return;

  void *event = event_producer_prepare_event (plugin->producer, handle);
  if (event == nullptr)
    return;

  /* The single form sends whether or not the host took the pair. */
  event_set_value (event, first, second);
  event_producer_send_event (plugin->producer, event, nullptr);
  event_free (event);
}

gboolean
default_dispatch_event_list (HalvixPlugin *plugin, int id, GList *list, GError **error)
{
  if (error != nullptr && *error != nullptr)
    {
      g_clear_error (error);
      set_plugin_error (error, HALVIX_PLUGIN_ERROR_ALREADY_SET, "Error object already set");
      return FALSE;
    }

  if (g_list_length (list) % 2 != 0)
    {
      set_plugin_error (error, HALVIX_PLUGIN_ERROR_INVALID_LIST,
                        "List must contain value/key pairs");
      return FALSE;
    }

  const gpointer stored = lookup_handle (plugin, id);
  if (stored == nullptr)
    {
      set_plugin_error (error, HALVIX_PLUGIN_ERROR_FAILED, "Id not found in hash_table");
      return FALSE;
    }

  /* A negative handle is a declaration the host refused: no reason given. */
  const int handle = GPOINTER_TO_INT (stored);
  if (handle <= 0)
    return FALSE;

  void *event = event_producer_prepare_event (plugin->producer, handle);
  if (event == nullptr)
    {
      set_plugin_error (error, HALVIX_PLUGIN_ERROR_FAILED, "Prepare_event returned NULL");
      return FALSE;
    }

  /* The count is even, so every element with a successor starts a pair. */
  for (GList *l = list; l != nullptr; l = l->next->next)
    {
      if (event_set_value (event, l->data, l->next->data) == 0)
        {
          set_plugin_error (error, HALVIX_PLUGIN_ERROR_FAILED, "Set value returned NULL");
          event_free (event);
          return FALSE;
        }
    }

  const int result = event_producer_send_event (plugin->producer, event, error);
  event_free (event);
  return result;
}

}  // namespace

/* ---- Lifecycle ---------------------------------------------------------- */

HALVIX_EXPORT void
halvix_plugin_init (HalvixPlugin *plugin, gconstpointer producer_ref)
{
  plugin->producer = *static_cast<const gpointer *> (producer_ref);
  plugin->declare_event = default_declare_event;
  plugin->undeclare_event = default_undeclare_event;
  plugin->dispatch_event = default_dispatch_event;
  plugin->dispatch_event_list = default_dispatch_event_list;
  plugin->events = g_hash_table_new (g_direct_hash, g_direct_equal);
}

HALVIX_EXPORT HalvixPlugin *
halvix_plugin_new (gconstpointer producer_ref)
{
  auto *plugin = static_cast<HalvixPlugin *> (g_malloc (sizeof (HalvixPlugin)));
  halvix_plugin_init (plugin, producer_ref);
  return plugin;
}

HALVIX_EXPORT void
halvix_plugin_deinit (HalvixPlugin *plugin)
{
  /* Walk a copy of the keys: the undeclare slot removes entries as it goes.
   * The slot is read for each id, and producer and events stay in place
   * until the walk is over. */
  const halvix::ListPtr ids (g_hash_table_get_keys (plugin->events));
  for (GList *l = ids.get (); l != nullptr; l = l->next)
    halvix_plugin_undeclare_event (plugin, GPOINTER_TO_INT (l->data));

  g_hash_table_destroy (plugin->events);
  plugin->producer = nullptr;
  plugin->events = nullptr;
  plugin->declare_event = nullptr;
  plugin->undeclare_event = nullptr;
  plugin->dispatch_event = nullptr;
  plugin->dispatch_event_list = nullptr;
}

HALVIX_EXPORT void
halvix_plugin_destroy (HalvixPlugin *plugin)
{
  halvix_plugin_deinit (plugin);
  g_free (plugin);
}

/* ---- Slot dispatchers --------------------------------------------------- */

/* Each reads its slot at the call; an empty slot (a cleared record) is
 * skipped rather than called. */

HALVIX_EXPORT gboolean
halvix_plugin_declare_event (HalvixPlugin *plugin, int id, gpointer decl_arg1, gpointer decl_arg2)
{
  const auto slot = plugin->declare_event;
  return slot != nullptr ? slot (plugin, id, decl_arg1, decl_arg2) : FALSE;
}

HALVIX_EXPORT void
halvix_plugin_undeclare_event (HalvixPlugin *plugin, int id)
{
  if (const auto slot = plugin->undeclare_event)
    slot (plugin, id);
}

HALVIX_EXPORT void
halvix_plugin_dispatch_event (HalvixPlugin *plugin, int id, gpointer first, gpointer second)
{
  if (const auto slot = plugin->dispatch_event)
    slot (plugin, id, first, second);
}

HALVIX_EXPORT gboolean
halvix_plugin_dispatch_event_list (HalvixPlugin *plugin, int id, GList *list, GError **error)
{
  const auto slot = plugin->dispatch_event_list;
  return slot != nullptr ? slot (plugin, id, list, error) : FALSE;
}

HALVIX_EXPORT gboolean
halvix_plugin_event_declared (HalvixPlugin *plugin, int id)
{
  if (plugin->events == nullptr)
    return FALSE;
  return GPOINTER_TO_INT (lookup_handle (plugin, id)) > 0;
}
