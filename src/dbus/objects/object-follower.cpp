/* Following a service's object tree: one subscription to the
 * ObjectManager's signals and one GetManagedObjects per appearance, and a
 * live record per followed object under an id of the follower's range.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/follower-private.h"

#include "objects/object-table.h"
#include "objects/objects.h"
#include "record/plugin-private.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvix::trees {

namespace {

constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";

}  // namespace

Follower *
follower_ref (Follower *follower)
{
  follower->refs++;
  return follower;
}

void
follower_unref (gpointer data)
{
  auto *follower = static_cast<Follower *> (data);
  if (--follower->refs == 0)
    delete follower;
}

Trees *
lookup (const HalvixPluginDbus *plugin)
{
  dbus::Private *owner = dbus::lookup_private (plugin);
  return owner != nullptr ? &owner->trees : nullptr;
}

Follower *
find (const Trees *trees, guint number)
{
  for (Follower *follower : trees->followers)
    if (follower->number == number)
      return follower;
  return nullptr;
}

Follower *
follower_of (const HalvixPluginDbus *plugin, int id)
{
  const Trees *trees = lookup (plugin);
  if (trees != nullptr)
    for (Follower *follower : trees->followers)
      if (follower->alive && follower->table.owns_id (id))
        return follower;
  return nullptr;
}

namespace {

Trees *
ensure (HalvixPluginDbus *plugin)
{
  return &dbus::ensure_private (plugin)->trees;
}

/* ---- The followed objects' records ---------------------------------------- */

/* A record on @path under @id, without proxies yet: they are made with
 * the rest of its batch, whatever halvix_plugin_dbus_set_live() chose. */
void
register_object (Follower *follower, int id, const char *path)
{
  HalvixPluginDbus *plugin = follower->plugin;
  Trees *trees = ensure (plugin);
  objects::State *state = objects::ensure (plugin);
  const bool live = std::exchange (state->live, false);
  trees->registering++;
  halvix_plugin_dbus_setup_connection (plugin, id, nullptr, path, nullptr, nullptr);
  trees->registering--;
  state->live = live;
}

void
unregister_object (Follower *follower, int id)
{
  end_property_routes (follower, id);
  Trees *trees = ensure (follower->plugin);
  trees->registering++;
  halvix_plugin_dbus_remove_connection (follower->plugin, id);
  trees->registering--;
}

/* An interface that joined or left a reported object. */
void
report_interface (Follower *follower, const objects::ObjectEvent &event)
{
  const bool joined = event.kind == objects::ObjectEvent::Kind::interface_added;
  HalvixPluginDbusInterfaceFunc func = joined ? follower->interface_added
                                              : follower->interface_removed;
  if (func != nullptr)
    func (follower->plugin, event.id, event.path.c_str (), g_quark_to_string (event.interface),
          event.interfaces, follower->data);
}

/* Reports the objects of @batch that are still waiting, in order. A
 * function may end the follower, or the plugin: then the rest is dropped. */
void
report_batch (Follower *follower, guint batch)
{
  const auto found = follower->batches.find (batch);
  if (found == follower->batches.end ())
    return;
  const std::vector<int> ids = std::move (found->second);
  follower->batches.erase (found);
  follower_ref (follower);
  for (const int id : ids)
    {
      if (!follower->alive)
        break;
      const auto entry = follower->waiting.find (id);
      if (entry == follower->waiting.end () || entry->second.batch != batch)
        continue;  /* removed meanwhile */
      const std::string path = std::move (entry->second.path);
      GVariant *interfaces = entry->second.interfaces;
      objects::ObjectEvents later = std::move (entry->second.later);
      follower->waiting.erase (entry);
      const guint64 serial = follower->table.serial_of (id);
      if (follower->added != nullptr)
        follower->added (follower->plugin, id, path.c_str (), interfaces, follower->data);
      if (interfaces != nullptr)
        g_variant_unref (interfaces);
      /* Unless a function ended the follower or removed the object. */
      for (const objects::ObjectEvent &event : later)
        if (follower->alive && follower->table.serial_of (id) == serial)
          report_interface (follower, event);
    }
  follower_unref (follower);
}

/* A batch's proxies are made. @data: the follower's number and the batch's. */
void
on_batch_made (HalvixPluginDbus *plugin, gpointer data)
{
  const auto key = static_cast<guint64> (reinterpret_cast<guintptr> (data));
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return;
  if (Follower *follower = find (trees, static_cast<guint> (key >> 32)))
    report_batch (follower, static_cast<guint> (key & G_MAXUINT32));
}

/* The open batch goes to have its proxies made, all at once. */
gboolean
flush_open_batch (gpointer data)
{
  auto *follower = static_cast<Follower *> (data);
  g_clear_pointer (&follower->flush, g_source_unref);
  const guint batch = follower->next_batch++;
  std::vector<int> ids;
  for (const int id : follower->open)
    if (const auto entry = follower->waiting.find (id); entry != follower->waiting.end ())
      {
        entry->second.batch = batch;
        ids.push_back (id);
      }
  follower->open.clear ();
  if (ids.empty ())
    return G_SOURCE_REMOVE;
  follower->batches[batch] = ids;
  const guint64 key = (static_cast<guint64> (follower->number) << 32) | batch;
  follower_ref (follower);
  if (!objects::make_proxies (follower->plugin, ids, on_batch_made,
                              reinterpret_cast<gpointer> (static_cast<guintptr> (key))))
    report_batch (follower, batch);  /* no owner: cannot happen while following */
  follower_unref (follower);
  return G_SOURCE_REMOVE;
}

/* The paths outside the manager's that the service named since the last
 * call: each once an appearance, however often it names them. */
void
warn_outside (Follower *follower)
{
  bool more = false;
  for (const std::string &path : follower->table.take_outside (more))
    g_log (nullptr, G_LOG_LEVEL_WARNING,
           "Object tree of %s at %s: the service names an object at %s, which is not below "
           "the manager's path; it is not followed",
           follower->plugin->bus_name, follower->manager_path.c_str (), path.c_str ());
  if (more)
    g_log (nullptr, G_LOG_LEVEL_WARNING,
           "Object tree of %s at %s: the service names more objects that are not below the "
           "manager's path; they are not followed, and not named further until it comes back",
           follower->plugin->bus_name, follower->manager_path.c_str ());
}

/* Runs @events in order: removals at once, additions once their proxies
 * are made. A function may end the follower, or the plugin: then the rest
 * is dropped (the records go with the follower). */
void
run_events (Follower *follower, objects::ObjectEvents &events)
{
  follower_ref (follower);
  objects::ObjectEvents *outer = std::exchange (follower->running, &events);
  for (objects::ObjectEvent &event : events)
    {
      if (!follower->alive)
        break;
      follower->running_at = static_cast<std::size_t> (&event - events.data ());
      if (event.kind == objects::ObjectEvent::Kind::added)
        {
          register_object (follower, event.id, event.path.c_str ());
          follower->waiting[event.id] = {0, event.path, std::exchange (event.interfaces, nullptr),
                                         {}};
          follower->open.push_back (event.id);
          continue;
        }
      if (event.kind != objects::ObjectEvent::Kind::removed)
        {
          /* An object that stays: after its "added", when that is due. */
          if (const auto waiting = follower->waiting.find (event.id);
              waiting != follower->waiting.end ())
            waiting->second.later.push_back (std::move (event));
          else
            report_interface (follower, event);
          continue;
        }
      unregister_object (follower, event.id);
      if (follower->stop_waiting (event.id))
        continue;  /* never reported added */
      if (follower->removed != nullptr)
        follower->removed (follower->plugin, event.id, event.path.c_str (), nullptr,
                           follower->data);
    }
  follower->running = outer;
  if (follower->alive && !follower->open.empty () && follower->flush == nullptr)
    {
      /* After the signals queued with these: one batch for a burst. */
      follower->flush = g_idle_source_new ();
      g_source_set_priority (follower->flush, G_PRIORITY_DEFAULT_IDLE);
      g_source_set_callback (follower->flush, flush_open_batch, follower_ref (follower),
                             follower_unref);
      g_source_attach (follower->flush, g_main_context_get_thread_default ());
    }
  if (follower->alive)
    if (const guint refused = follower->table.take_refused ())
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Object tree of %s at %s: %u object(s) not followed, all %d ids of the "
             "follower's range are in use",
             follower->plugin->bus_name, follower->manager_path.c_str (), refused,
             follower->n_ids);
  if (follower->alive)
    warn_outside (follower);
  follower_unref (follower);
}

/* ---- One appearance --------------------------------------------------------- */

void
on_tree_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                const gchar *signal_name, GVariant *parameters, gpointer data)
{
  auto *follower = static_cast<Follower *> (data);
  if (!follower->alive || follower->subscription == 0)
    return;
  objects::ObjectEvents events;
  if (follower->source != nullptr)
    follower->source->signal (follower->table, signal_name, parameters, events);
  else if (g_strcmp0 (signal_name, "InterfacesAdded") == 0)
    follower->table.interfaces_added (parameters, events);
  else if (g_strcmp0 (signal_name, "InterfacesRemoved") == 0)
    follower->table.interfaces_removed (parameters, events);
  run_events (follower, events);
}

/* One GetManagedObjects: it counts only while it is the follower's call. */
struct Call {
  Follower     *follower;
  GCancellable *cancellable;
};

void
on_managed_objects (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Call> call (static_cast<Call *> (data));
  Follower *follower = call->follower;
  halvix::ErrorPtr error;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                   halvix::ErrorOut (error));
  const bool current = follower->alive && follower->cancellable == call->cancellable &&
                       !g_cancellable_is_cancelled (call->cancellable);
  g_object_unref (call->cancellable);
  if (current)
    {
      g_clear_object (&follower->cancellable);
      if (reply != nullptr && follower->source != nullptr)
        reply = follower->source->tree (reply, halvix::ErrorOut (error));
      if (reply == nullptr)
        g_log (nullptr, G_LOG_LEVEL_WARNING,
               "Object tree of %s at %s: %s failed: %s; following the signals alone",
               follower->plugin->bus_name, follower->manager_path.c_str (),
               follower->source != nullptr ? follower->source->enumerate_method.c_str ()
                                           : "GetManagedObjects",
               error->message);
      objects::ObjectEvents events;
      follower->table.sync_done (reply, events);
      run_events (follower, events);
    }
  if (reply != nullptr)
    g_variant_unref (reply);
  follower_unref (follower);
}

/* Subscribes, then asks: a signal sent before the reply is never missed.
 * The read has no timeout of its own: it ends with its reply, or stop()
 * cancels it (the vanishing, the follower's end, deinit). However long a
 * large tree takes to send and parse, it is followed. */
void
start (Follower *follower, const objects::State *state)
{
  follower->connection = G_DBUS_CONNECTION (g_object_ref (state->connection));
  follower->table.begin_sync ();
  const SignalSource *source = follower->source.get ();
  const gchar *interface = source != nullptr ? source->interface_name.c_str () : kObjectManager;
  follower->subscription = g_dbus_connection_signal_subscribe (
      follower->connection, state->owner.c_str (), interface, nullptr,
      follower->manager_path.c_str (), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
      on_tree_signal, follower_ref (follower), follower_unref);
  /* Its rule is the library's, so that a refusal is reported. */
  follower->rule = dbus::rule_hold (
      dbus::ensure_state (follower->plugin), follower->connection,
      dbus::signal_rule (state->owner.c_str (), interface, follower->manager_path.c_str ()),
      "no changes of the object tree at " + follower->manager_path);
  if (follower->table.keeps_every_interface ())
    subscribe_objects (follower, state->owner.c_str ());
  if (source != nullptr && source->enumerate_method.empty ())
    {
      objects::ObjectEvents none;  /* no enumeration: the signals alone */
      follower->table.sync_done (nullptr, none);
      return;
    }
  follower->cancellable = g_cancellable_new ();
  g_dbus_connection_call (follower->connection, state->owner.c_str (),
                          follower->manager_path.c_str (), interface,
                          source != nullptr ? source->enumerate_method.c_str ()
                                            : "GetManagedObjects",
                          nullptr, source != nullptr ? nullptr : G_VARIANT_TYPE ("(a{oa{sa{sv}}})"),
                          G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, follower->cancellable,
                          on_managed_objects,
                          new Call{follower_ref (follower),
                                   G_CANCELLABLE (g_object_ref (follower->cancellable))});
}

/* Ends the appearance's subscription and call; @events gets the removal
 * of every followed object. */
void
stop (Follower *follower, objects::ObjectEvents &events)
{
  if (follower->cancellable != nullptr)
    {
      g_cancellable_cancel (follower->cancellable);
      g_clear_object (&follower->cancellable);
    }
  if (follower->subscription != 0)
    g_dbus_connection_signal_unsubscribe (follower->connection, follower->subscription);
  follower->subscription = 0;
  dbus::rule_release (std::exchange (follower->rule, nullptr));
  unsubscribe_objects (follower);
  g_clear_object (&follower->connection);
  follower->table.clear (events);
}

/* Ends @follower without reports: its records go (unless the plugin's
 * storage is not a live record any more), its data is released. */
void
end (Follower *follower, bool unregister)
{
  follower->alive = false;
  objects::ObjectEvents events;
  stop (follower, events);
  for (const objects::ObjectEvent &event : events)
    if (unregister)
      unregister_object (follower, event.id);
    else
      end_property_routes (follower, event.id);
  /* Removals still to be reported by the run this end interrupts. */
  if (follower->running != nullptr)
    for (std::size_t i = follower->running_at + 1; i < follower->running->size (); i++)
      if ((*follower->running)[i].kind == objects::ObjectEvent::Kind::removed)
        {
          if (unregister)
            unregister_object (follower, (*follower->running)[i].id);
          else
            end_property_routes (follower, (*follower->running)[i].id);
        }
  follower->forget_waiting ();
  if (follower->destroy != nullptr)
    follower->destroy (follower->data);
  follower->destroy = nullptr;
  follower->data = nullptr;
  follower_unref (follower);
}

bool
range_is_free (const HalvixPluginDbus *plugin, const Trees *trees, int first, int n)
{
  const gint64 last = static_cast<gint64> (first) + n - 1;
  if (trees != nullptr)
    for (const Follower *other : trees->followers)
      if (first <= static_cast<gint64> (other->first_id) + other->n_ids - 1 &&
          other->first_id <= last)
        return false;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    {
      const int id = GPOINTER_TO_INT (key);
      if (id >= first && id <= last)
        return false;
    }
  return true;
}

}  // namespace

/* ---- Hooks ------------------------------------------------------------------ */

void
up (HalvixPluginDbus *plugin)
{
  Trees *trees = lookup (plugin);
  const objects::State *state = objects::lookup (plugin);
  if (trees == nullptr || state == nullptr || state->connection == nullptr)
    return;
  /* A function may end followers, or the plugin. */
  std::vector<Follower *> followers = trees->followers;
  for (Follower *follower : followers)
    follower_ref (follower);
  for (Follower *follower : followers)
    {
      if (follower->alive && follower->subscription != 0)
        {
          /* A new owner without a vanishing between: the old tree goes. */
          objects::ObjectEvents events;
          stop (follower, events);
          run_events (follower, events);
        }
      if (follower->alive && objects::lookup (plugin) == state && state->connection != nullptr)
        start (follower, state);
    }
  for (Follower *follower : followers)
    follower_unref (follower);
}

void
vanished (HalvixPluginDbus *plugin)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return;
  /* A removed function may end followers, or the plugin. */
  std::vector<Follower *> followers = trees->followers;
  for (Follower *follower : followers)
    follower_ref (follower);
  for (Follower *follower : followers)
    {
      if (follower->alive)
        {
          objects::ObjectEvents events;
          stop (follower, events);
          run_events (follower, events);
        }
    }
  for (Follower *follower : followers)
    follower_unref (follower);
}

void
end (HalvixPluginDbus *, Trees *trees, bool records_valid)
{
  std::vector<Follower *> followers = std::move (trees->followers);
  trees->followers.clear ();
  for (Follower *follower : followers)
    end (follower, records_valid);
}

bool
refuses_id (const HalvixPluginDbus *plugin, int id)
{
  const Trees *trees = lookup (plugin);
  if (trees == nullptr || trees->registering > 0)
    return false;
  for (const Follower *follower : trees->followers)
    if (follower->table.owns_id (id))
      return true;
  return false;
}

}  // namespace halvix::trees

using namespace halvix::trees;

/* ---- The functions ------------------------------------------------------------ */

namespace {

/* A new follower in place, following at once when the service is up. */
guint
install (HalvixPluginDbus *plugin, Follower *follower, HalvixPluginDbusObjectFunc added,
         HalvixPluginDbusObjectFunc removed, gpointer user_data, GDestroyNotify destroy)
{
  Trees *trees = ensure (plugin);
  follower->number = trees->next_number++;
  follower->plugin = plugin;
  follower->added = added;
  follower->removed = removed;
  follower->data = user_data;
  follower->destroy = destroy;
  trees->followers.push_back (follower);
  const halvix::objects::State *state = halvix::objects::lookup (plugin);
  if (state != nullptr && state->present)
    start (follower, state);
  return follower->number;
}

/* Both follow functions; @keep: every interface is kept, @values: with
 * the properties' values. */
guint
follow (HalvixPluginDbus *plugin, const gchar *manager_path, const gchar *const *interfaces,
        int first_id, int n_ids, bool keep, bool values, HalvixPluginDbusObjectFunc added,
        HalvixPluginDbusObjectFunc removed, HalvixPluginDbusInterfaceFunc interface_added,
        HalvixPluginDbusInterfaceFunc interface_removed, gpointer user_data,
        GDestroyNotify destroy)
{
  if (plugin->bus_name == nullptr || manager_path == nullptr ||
      !g_variant_is_object_path (manager_path) ||
      !halvix::objects::IdRange::is_valid (first_id, n_ids))
    return 0;
  std::vector<std::string> names;
  for (const gchar *const *name = interfaces; name != nullptr && *name != nullptr; name++)
    {
      if (!g_dbus_is_interface_name (*name))
        return 0;
      names.emplace_back (*name);
    }
  if (!range_is_free (plugin, lookup (plugin), first_id, n_ids))
    return 0;

  auto *follower = new Follower (manager_path, names, first_id, n_ids);
  follower->interface_added = interface_added;
  follower->interface_removed = interface_removed;
  if (keep)
    follower->table.keep_every_interface (values);
  return install (plugin, follower, added, removed, user_data, destroy);
}

}  // namespace

HALVIX_EXPORT guint
halvix_plugin_dbus_follow_objects (HalvixPluginDbus *plugin, const gchar *manager_path,
                                   const gchar *const *interfaces, int first_id, int n_ids,
                                   HalvixPluginDbusObjectFunc added,
                                   HalvixPluginDbusObjectFunc removed, gpointer user_data,
                                   GDestroyNotify destroy)
{
  return follow (plugin, manager_path, interfaces, first_id, n_ids, false, false, added, removed,
                 nullptr, nullptr, user_data, destroy);
}

HALVIX_EXPORT guint
halvix_plugin_dbus_follow_objects_full (HalvixPluginDbus *plugin, const gchar *manager_path,
                                        const gchar *const *interfaces, int first_id, int n_ids,
                                        HalvixPluginDbusFollowFlags flags,
                                        HalvixPluginDbusObjectFunc added,
                                        HalvixPluginDbusObjectFunc removed,
                                        HalvixPluginDbusInterfaceFunc interface_added,
                                        HalvixPluginDbusInterfaceFunc interface_removed,
                                        gpointer user_data, GDestroyNotify destroy)
{
  if ((flags & ~HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE) != 0)
    return 0;
  return follow (plugin, manager_path, interfaces, first_id, n_ids, true,
                 (flags & HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE) == 0, added, removed,
                 interface_added, interface_removed, user_data, destroy);
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_unfollow_objects (HalvixPluginDbus *plugin, guint number)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr || number == 0)
    return FALSE;
  Follower *follower = find (trees, number);
  if (follower == nullptr)
    return FALSE;
  trees->followers.erase (std::find (trees->followers.begin (), trees->followers.end (), follower));
  end (follower, true);
  return TRUE;
}

/* ---- Followers of a service's own signals (signal-source.cpp) ----------------- */

guint
halvix::trees::follow_source (HalvixPluginDbus *plugin, const gchar *object_path,
                              std::unique_ptr<SignalSource> source, int first_id, int n_ids,
                              HalvixPluginDbusObjectFunc added,
                              HalvixPluginDbusObjectFunc removed, gpointer user_data,
                              GDestroyNotify destroy)
{
  if (plugin->bus_name == nullptr || !halvix::objects::IdRange::is_valid (first_id, n_ids) ||
      !range_is_free (plugin, lookup (plugin), first_id, n_ids))
    return 0;
  /* Every interface followed (the one the source names), on any path. */
  auto *follower = new Follower (object_path, {}, first_id, n_ids);
  follower->table.set_any_path ();
  follower->source = std::move (source);
  return install (plugin, follower, added, removed, user_data, destroy);
}
