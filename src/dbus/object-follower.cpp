/* Following a service's object tree: one subscription to the
 * ObjectManager's signals and one GetManagedObjects per appearance, and a
 * live record per followed object under an id of the follower's range.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "object-follower.h"

#include "object-table.h"
#include "objects.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvix::trees {

namespace {

// Turns the signals and the object listing of a D-Bus ObjectManager into plugin records and
// "added"/"removed" calls. start() opens an appearance: signals and the GetManagedObjects reply
// both feed the follower's object table, and the events it yields go through run_events(), which
// registers or unregisters records and calls the functions. In default mode an "added" call is
// parked until take_ready() runs for its id. stop() closes an appearance and leaves the follower
// ready for another start(); end() finishes it for good. The caller's functions may end followers,
// so references and the alive flag guard the code around them.
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";

struct Follower {
  gint                       refs = 1;  /* the plugin's, and each callback's in flight */
  // Cleared first thing in end() and not set again. run_events() tests it before each event, so
  // nothing more is reported once a function has ended the follower.
  bool                       alive = true;
  guint                      number = 0;
  HalvixPluginDbus          *plugin = nullptr;
  std::string                manager_path;
  objects::ObjectTable       table;
  // The ids run from first_id to first_id + n_ids - 1: 1000 and 50 give 1000 to 1049.
  int                        first_id;
  int                        n_ids;
  HalvixPluginDbusObjectFunc added = nullptr;
  HalvixPluginDbusObjectFunc removed = nullptr;
  gpointer                   data = nullptr;
  GDestroyNotify             destroy = nullptr;

  /* The current appearance. */
  GDBusConnection           *connection = nullptr;
  // Also the mark of a running appearance: at 0, up() starts the follower and on_tree_signal()
  // drops whatever still arrives.
  guint                      subscription = 0;
  GCancellable              *cancellable = nullptr;  /* the GetManagedObjects call */
  /* Default mode: ids whose proxies are being made, with what "added"
   * will hand on. */
  std::unordered_map<int, GVariant *> unreported;

  Follower (const std::vector<std::string> &interfaces, int first, int n)
    : table (interfaces, first, n), first_id (first), n_ids (n) {}
  ~Follower () { forget_unreported (); }
  Follower (const Follower &) = delete;
  Follower &operator= (const Follower &) = delete;

  /* TRUE when @id was waiting for its proxies. */
  bool take_unreported (int id, GVariant **interfaces)
  {
    // On success the map's reference moves to @interfaces, which may come out null; without
    // @interfaces it is dropped here. On false nothing is written, so a caller has to start from a
    // null variable.
    const auto found = unreported.find (id);
    if (found == unreported.end ())
      return false;
    GVariant *value = found->second;
    unreported.erase (found);
    if (interfaces != nullptr)
      *interfaces = value;
    else if (value != nullptr)
      g_variant_unref (value);
    return true;
  }
  void forget_unreported ()
  {
    for (auto &[id, value] : unreported)
      if (value != nullptr)
        g_variant_unref (value);
    unreported.clear ();
  }
};

// The count is a plain integer, not an atomic one, so references have to be taken and dropped on
// one thread.
Follower *
follower_ref (Follower *follower)
{
  follower->refs++;
  return follower;
}

// Takes a gpointer so that it can also be the destroy notify of the signal subscription.
void
follower_unref (gpointer data)
{
  auto *follower = static_cast<Follower *> (data);
  if (--follower->refs == 0)
    delete follower;
}

/* Kept beside the record in a GLib dataset of its own. */
struct Trees {
  // Holds the creation reference of its followers. trees_free() deletes only the list, so deinit()
  // ends the followers before it drops the dataset.
  std::vector<Follower *> followers;
  // Starts at 1 because 0 is the answer of a refused follow and no valid number for unfollow.
  guint                   next_number = 1;
  // A counter rather than a flag: with nested registrations refuses_id() stays open until the
  // outermost one is done.
  int                     registering = 0;  /* a follower's own (un)registration */
};

GQuark
quark ()
{
  static const GQuark q = g_quark_from_static_string ("halvix-plugin-dbus-trees");
  return q;
}

Trees *
lookup (const HalvixPluginDbus *plugin)
{
  // The dataset is keyed by the plugin's address and null until the first ensure(). It has to go
  // before that address can belong to another plugin.
  return static_cast<Trees *> (g_dataset_id_get_data (plugin, quark ()));
}

void
trees_free (gpointer data)
{
  delete static_cast<Trees *> (data);
}

Trees *
ensure (HalvixPluginDbus *plugin)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    {
      trees = new Trees;
      g_dataset_id_set_data_full (plugin, quark (), trees, trees_free);
    }
  return trees;
}

Follower *
find (const Trees *trees, guint number)
{
  for (Follower *follower : trees->followers)
    if (follower->number == number)
      return follower;
  return nullptr;
}

/* ---- The followed objects' records ---------------------------------------- */

/* A record on @path under @id, its proxies started at once (live whatever
 * the plugin chose). TRUE when it is usable already: lean proxies are made
 * on the spot, default ones report through take_ready(). */
bool
register_object (Follower *follower, int id, const char *path)
{
  HalvixPluginDbus *plugin = follower->plugin;
  Trees *trees = ensure (plugin);
  // Ids owned by a follower are refused by refuses_id(); the raised counter lets the follower's
  // own call through.
  trees->registering++;
  halvix_plugin_dbus_setup_connection (plugin, id, nullptr, path, nullptr, nullptr);
  trees->registering--;
  auto *record = static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
  objects::State *state = objects::lookup (plugin);
  // There are no proxies to wait for in this case, so the caller reports the object at once
  // instead of parking it.
  if (record == nullptr || state == nullptr || state->connection == nullptr)
    return true;
  // A record that is already pending, or has its method proxy, is not started a second time.
  if (state->pending.count (record) == 0 && record->method_proxy == nullptr)
    objects::start_proxies (state, record, nullptr);
  return dbus::is_lean (plugin);
}

void
unregister_object (Follower *follower, int id)
{
  Trees *trees = ensure (follower->plugin);
  trees->registering++;
  halvix_plugin_dbus_remove_connection (follower->plugin, id);
  trees->registering--;
}

/* Runs @events in order. A function may end the follower, or the plugin:
 * then the rest is dropped (the records go with the follower). */
void
run_events (Follower *follower, objects::ObjectEvents &events)
{
  // A function may call unfollow, where end() drops the creation reference. This one keeps the
  // follower readable until the loop has seen that it is no longer alive.
  follower_ref (follower);
  for (objects::ObjectEvent &event : events)
    {
      if (!follower->alive)
        break;
      if (event.kind == objects::ObjectEvent::Kind::added)
        {
          if (!register_object (follower, event.id, event.path.c_str ()))
            {
              // take_ready() takes an id missing from this map as already reported, so the entry
              // is what keeps the "added" call owed. If object 1000 appears and goes before its
              // proxies are made, the removal below finds the entry and neither function runs.
              follower->unreported[event.id] = std::exchange (event.interfaces, nullptr);
              continue;
            }
          if (follower->added != nullptr)
            follower->added (follower->plugin, event.id, event.path.c_str (), event.interfaces,
                             follower->data);
          continue;
        }
      // The record goes before the "removed" function runs, so the path handed on is the event's,
      // not the record's.
      unregister_object (follower, event.id);
      if (follower->take_unreported (event.id, nullptr))
        continue;  /* never reported added */
      if (follower->removed != nullptr)
        follower->removed (follower->plugin, event.id, event.path.c_str (), nullptr,
                           follower->data);
    }
  if (follower->alive)
    if (const guint refused = follower->table.take_refused ())
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "Object tree of %s at %s: %u object(s) not followed, all %d ids of the "
             "follower's range are in use",
             follower->plugin->bus_name, follower->manager_path.c_str (), refused,
             follower->n_ids);
  follower_unref (follower);
}

/* ---- One appearance --------------------------------------------------------- */

void
on_tree_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                const gchar *signal_name, GVariant *parameters, gpointer data)
{
  // stop() zeroes the subscription, so a signal delivered after it is dropped and cannot refill a
  // cleared table.
  auto *follower = static_cast<Follower *> (data);
  if (!follower->alive || follower->subscription == 0)
    return;
  objects::ObjectEvents events;
  if (g_strcmp0 (signal_name, "InterfacesAdded") == 0)
    follower->table.interfaces_added (parameters, events);
  else if (g_strcmp0 (signal_name, "InterfacesRemoved") == 0)
    follower->table.interfaces_removed (parameters, events);
  run_events (follower, events);
}

/* One GetManagedObjects: it counts only while it is the follower's call. */
struct Call {
  Follower     *follower;
  // A reference of the call's own: while the call is out, no later cancellable can get the same
  // address, which the pointer comparison in on_managed_objects() depends on.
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
  // stop() clears the follower's cancellable and a new start() makes another, so the reply of an
  // earlier appearance compares unequal here and is merely released.
  const bool current = follower->alive && follower->cancellable == call->cancellable &&
                       !g_cancellable_is_cancelled (call->cancellable);
  g_object_unref (call->cancellable);
  if (current)
    {
      g_clear_object (&follower->cancellable);
      if (reply == nullptr)
        g_log (nullptr, G_LOG_LEVEL_WARNING,
               "Object tree of %s at %s: GetManagedObjects failed: %s; following the "
               "signals alone", follower->plugin->bus_name, follower->manager_path.c_str (),
               error->message);
      objects::ObjectEvents events;
      // Runs with a null reply after a failure too, so the sync opened by begin_sync() is closed
      // either way.
      follower->table.sync_done (reply, events);
      run_events (follower, events);
    }
  if (reply != nullptr)
    g_variant_unref (reply);
  // Drops the reference taken for the Call in start(). It comes last because run_events() may have
  // led to end(), which gives up the creation reference.
  follower_unref (follower);
}

/* Subscribes, then asks: a signal sent before the reply is never missed. */
void
start (Follower *follower, const objects::State *state)
{
  // The follower keeps its own reference because stop() has to unsubscribe on the very connection
  // used here.
  follower->connection = G_DBUS_CONNECTION (g_object_ref (state->connection));
  // Comes before both the subscription and the call, so the table is in its sync state when the
  // first signal reaches it.
  follower->table.begin_sync ();
  follower->subscription = g_dbus_connection_signal_subscribe (
      follower->connection, state->owner.c_str (), kObjectManager, nullptr,
      follower->manager_path.c_str (), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_tree_signal,
      follower_ref (follower), follower_unref);
  follower->cancellable = g_cancellable_new ();
  // NO_AUTO_START keeps the question from launching the service. GDBus checks the reply against
  // the given type and turns a mismatch into an error, so the table gets a reply of this shape or
  // null.
  g_dbus_connection_call (follower->connection, state->owner.c_str (),
                          follower->manager_path.c_str (), kObjectManager, "GetManagedObjects",
                          nullptr, G_VARIANT_TYPE ("(a{oa{sa{sv}}})"),
                          G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, follower->cancellable,
                          on_managed_objects,
                          new Call{follower_ref (follower),
                                   G_CANCELLABLE (g_object_ref (follower->cancellable))});
}

/* Ends the appearance's subscription and call; @events gets the removal
 * of every followed object. */
void
stop (Follower *follower, objects::ObjectEvents &events)
{
  // The cancelled call still finishes in on_managed_objects(), which frees its Call and its
  // reference; with the cancellable cleared here it no longer counts as current.
  if (follower->cancellable != nullptr)
    {
      g_cancellable_cancel (follower->cancellable);
      g_clear_object (&follower->cancellable);
    }
  // Needs the connection, so it comes before the connection is released. The subscription's
  // reference to the follower is dropped by its destroy notify.
  if (follower->subscription != 0)
    g_dbus_connection_signal_unsubscribe (follower->connection, follower->subscription);
  follower->subscription = 0;
  g_clear_object (&follower->connection);
  follower->table.clear (events);
}

/* Ends @follower without reports: its records go (unless the plugin's
 * storage is not a live record any more), its data is released. */
void
end (Follower *follower, bool unregister)
{
  // The callers take the follower off the list first, so a destroy function that calls unfollow
  // with the same number finds nothing and cannot end it twice.
  follower->alive = false;
  objects::ObjectEvents events;
  stop (follower, events);
  if (unregister)
    for (const objects::ObjectEvent &event : events)
      unregister_object (follower, event.id);
  follower->forget_unreported ();
  if (follower->destroy != nullptr)
    follower->destroy (follower->data);
  follower->destroy = nullptr;
  follower->data = nullptr;
  follower_unref (follower);
}

bool
range_is_free (const HalvixPluginDbus *plugin, const Trees *trees, int first, int n)
{
  // Computed in 64 bits, as first + n could pass the int range. Two ranges overlap when each
  // starts no later than the other ends: 1000 to 1049 against 1040 to 1059 is refused, since 1000
  // <= 1059 and 1040 <= 1049.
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
      // Records that belong to no follower count as well: a single one under id 1005 refuses the
      // range 1000 to 1049.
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
  // Only idle followers are started, so a repeated call does not subscribe twice. start() runs
  // none of the caller's functions, so the list can be walked directly.
  for (Follower *follower : trees->followers)
    if (follower->subscription == 0)
      start (follower, state);
}

void
vanished (HalvixPluginDbus *plugin)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return;
  /* A removed function may end followers, or the plugin. */
  std::vector<Follower *> followers = trees->followers;
  // All references are taken before the first function runs, because a function called for one
  // follower may end another further down the copy.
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
deinit (HalvixPluginDbus *plugin, bool records_valid)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return;
  // The list is emptied before any destroy function runs. The dataset itself stays until after the
  // loop, since unregister_object() calls ensure(), which would otherwise attach a new one.
  std::vector<Follower *> followers = std::move (trees->followers);
  trees->followers.clear ();
  for (Follower *follower : followers)
    end (follower, records_valid);
  g_dataset_id_remove_data (plugin, quark ());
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

bool
take_ready (HalvixPluginDbus *plugin, int id, const GError *error)
{
  Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return false;
  for (Follower *follower : trees->followers)
    {
      if (!follower->table.owns_id (id))
        continue;
      // The entry leaves the map before "added" runs, so a removal from then on is reported
      // through "removed".
      GVariant *interfaces = nullptr;
      if (!follower->take_unreported (id, &interfaces))
        return true;  /* lean: reported at its registration */
      // A failed proxy is only logged; the object is still reported as long as its record exists.
      if (error != nullptr)
        g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not setup proxy: %s", error->message);
      const auto *record = static_cast<const HalvixPluginDbusConnection *> (
          g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
      if (record != nullptr && follower->added != nullptr)
        {
          // Copied because the function may cause the record, and its path with it, to be removed
          // while the path is in use.
          const std::string path = record->object_path;
          follower_ref (follower);
          follower->added (plugin, id, path.c_str (), interfaces, follower->data);
          follower_unref (follower);
        }
      if (interfaces != nullptr)
        g_variant_unref (interfaces);
      return true;
    }
  return false;
}

}  // namespace halvix::trees

using namespace halvix::trees;

/* ---- The functions ------------------------------------------------------------ */

HALVIX_EXPORT guint
halvix_plugin_dbus_follow_objects (HalvixPluginDbus *plugin, const gchar *manager_path,
                                   const gchar *const *interfaces, int first_id, int n_ids,
                                   HalvixPluginDbusObjectFunc added,
                                   HalvixPluginDbusObjectFunc removed, gpointer user_data,
                                   GDestroyNotify destroy)
{
  // A refusal returns before anything is stored: @destroy does not run and @user_data stays the
  // caller's. The id range is validated here, ahead of the overlap test.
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

  Trees *trees = ensure (plugin);
  auto *follower = new Follower (names, first_id, n_ids);
  follower->number = trees->next_number++;
  follower->plugin = plugin;
  follower->manager_path = manager_path;
  follower->added = added;
  follower->removed = removed;
  follower->data = user_data;
  follower->destroy = destroy;
  trees->followers.push_back (follower);

  const halvix::objects::State *state = halvix::objects::lookup (plugin);
  // For a service already there the appearance starts now; otherwise the follower stays idle until
  // up().
  if (state != nullptr && state->present)
    start (follower, state);
  return follower->number;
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
