/* Records' proxies made without blocking the main context: one record
 * registered while the name has an owner (live registration; the ready
 * function tells the plugin), or many at once (lean mode's appearance, the
 * objects of a followed tree; a done callback tells the caller).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-follower.h"
#include "objects/objects.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace halvix::objects {

/* One record's proxies on their way. Held by the pending table and by
 * each creation in flight; record is NULL once the record went, the name
 * vanished or the plugin was deinit'd, and then nothing lands. */
struct Pending {
  gint                        refs = 1;
  State                      *state;
  HalvixPluginDbusConnection *record;
  Batch                      *batch = nullptr;
  GCancellable               *cancellable = nullptr;
  GDBusProxy                 *method = nullptr;
  GDBusProxy                 *property = nullptr;
  halvix::ErrorPtr            error;
  int                         outstanding = 0;
  bool                        ready_due = false; /* lean: proxies in place, ready to run */
  /* A followed object whose follower feeds its proxies: made as lean
   * ones in either mode. Silent: they send nothing (the follower keeps
   * their properties, or lean mode reads none) and take no window's room. */
  bool                        carried = false;
  bool                        silent = false;

  Pending (State *s, HalvixPluginDbusConnection *r) : state (ref (s)), record (r) {}
  ~Pending ()
  {
    g_clear_object (&method);
    g_clear_object (&property);
    g_clear_object (&cancellable);
    unref (state);
  }
  Pending (const Pending &) = delete;
  Pending &operator= (const Pending &) = delete;
};

/* Proxies made together (lean mode's appearance, a tree's objects): the
 * records in the order their proxies were started, so that routing keeps
 * the order of the synchronous path. Default proxies read their
 * properties, so at most kWindow members are being made at once: every
 * call in flight keeps a timeout source in the main context, which GLib
 * walks at each iteration (quadratic in the batch), and a stock system bus
 * lets a connection wait on only 128 replies, the plugin's own calls
 * included. Lean proxies send nothing and start all at once. */
struct Batch {
  State                 *state;
  std::vector<Pending *> members;  /* one reference each */
  guint                  outstanding = 0;  /* members not settled */
  guint                  in_flight = 0;    /* members being made */
  std::size_t            next = 0;         /* the first member not started */
  BatchDone              done = nullptr;
  gpointer               data = nullptr;
};

constexpr guint kWindow = 32;  /* two reads each */

namespace {

Pending *
pending_ref (Pending *pending)
{
  pending->refs++;
  return pending;
}

void
pending_unref (Pending *pending)
{
  if (--pending->refs == 0)
    delete pending;
}

void
batch_free (Batch *batch)
{
  for (Pending *member : batch->members)
    pending_unref (member);
  delete batch;
}

/* Drops @pending from the table (the table's reference). */
void
take_out (State *state, Pending *pending)
{
  const auto found = state->pending.find (pending->record);
  if (found != state->pending.end () && found->second == pending)
    {
      state->pending.erase (found);
      pending_unref (pending);
    }
}

void
warn (const GError *error)
{
  g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not setup proxy: %s",
         error != nullptr ? error->message : "unknown error");
}

void
run_ready (State *state, int id, const GError *error)
{
  /* A path registered while the service is up: the name check asks it now. */
  if (error == nullptr && state->plugin != nullptr)
    halvix::dbus::name_check_appeared (halvix::dbus::ensure_state (state->plugin));
  if (state->ready != nullptr)
    state->ready (state->plugin, id, error, state->ready_data);
  else if (error != nullptr)
    warn (error);
}

/* The lean live registrations' ready functions, in order, at the next
 * iteration: never inside the registration. */
gboolean
on_ready_idle (gpointer data)
{
  auto *state = static_cast<State *> (data);
  g_clear_pointer (&state->ready_source, g_source_unref);
  std::vector<HalvixPluginDbusConnection *> queue = std::move (state->ready_queue);
  state->ready_queue.clear ();
  ref (state);
  for (HalvixPluginDbusConnection *record : queue)
    {
      if (state->plugin == nullptr)
        break;
      const auto found = state->pending.find (record);
      if (found == state->pending.end () || !found->second->ready_due)
        continue;  /* went since; a record at the same address is queued anew */
      Pending *pending = found->second;
      const int id = record->id;
      halvix::ErrorPtr error = std::move (pending->error);
      take_out (state, pending);
      run_ready (state, id, error.get ());
    }
  unref (state);
  return G_SOURCE_REMOVE;
}

/* One member of lean mode's appearance is settled; after the last, the
 * routing table is filled in the order the proxies were started and the
 * appearance goes on. */
void
complete (State *state, Batch *batch)
{
  std::vector<Batch *> &batches = state->batches;
  batches.erase (std::find (batches.begin (), batches.end (), batch));
  /* Landed members stayed in the pending table until now, so that a record
   * that went meanwhile was abandoned (record NULL) and is skipped here. */
  for (Pending *member : batch->members)
    if (member->record != nullptr)
      {
        HalvixPluginDbusConnection *record = member->record;
        const bool carried = member->carried;
        take_out (state, member);
        if (record->method_proxy != nullptr && !carried)
          dbus::follow (state->plugin, record);
      }
  HalvixPluginDbus *plugin = state->plugin;
  const BatchDone done = batch->done;
  gpointer data = batch->data;
  batch_free (batch);
  done (plugin, data);
}

void create_both (Pending *pending);
void make_silent (Pending *pending);

/* Starts members until the window is full. A member whose record went
 * before it started is settled at once. */
void
start_members (Batch *batch)
{
  const guint window = dbus::is_lean (batch->state->plugin) ? G_MAXUINT : kWindow;
  while (batch->in_flight < window && batch->next < batch->members.size ())
    {
      Pending *pending = batch->members[batch->next++];
      if (pending->record == nullptr)
        batch->outstanding--;
      else if (pending->silent)
        {
          /* Sends nothing: made on the spot, settled at once. The caller
           * completes the batch once the window is full or all started. */
          make_silent (pending);
          batch->outstanding--;
        }
      else
        {
          batch->in_flight++;
          create_both (pending);
        }
    }
}

void
finish_member (State *state, Batch *batch, const Pending *member)
{
  if (!member->silent)
    batch->in_flight--;
  batch->outstanding--;
  start_members (batch);
  if (batch->outstanding == 0)
    complete (state, batch);
}

/* Both proxies are in (or failed): they go on the record together. */
void
land (Pending *pending)
{
  State *state = pending->state;
  HalvixPluginDbusConnection *record = pending->record;
  if (pending->method == nullptr)
    g_clear_object (&pending->property);
  record->method_proxy = std::exchange (pending->method, nullptr);
  record->property_proxy = std::exchange (pending->property, nullptr);

  if (Batch *batch = pending->batch)
    {
      if (pending->error != nullptr)
        warn (pending->error.get ());
      finish_member (state, batch, pending);  /* stays pending until the batch completes */
      return;
    }
  if (record->method_proxy != nullptr && !pending->carried)
    dbus::follow (state->plugin, record);
  const int id = record->id;
  halvix::ErrorPtr error = std::move (pending->error);
  take_out (state, pending);
  run_ready (state, id, error.get ());
}

struct Creation {
  Pending          *pending;
  GDBusProxy      **slot;
  dbus::ProxyRules  rules;  /* the default proxy's */
};

void
on_proxy_made (GObject *, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Creation> creation (static_cast<Creation *> (data));
  Pending *pending = creation->pending;
  halvix::ErrorPtr error;
  GDBusProxy *proxy = g_dbus_proxy_new_finish (result, halvix::ErrorOut (error));
  dbus::attach_proxy_rules (creation->rules, proxy);
  if (pending->record == nullptr)
    {
      if (proxy != nullptr)
        g_object_unref (proxy);
    }
  else
    {
      *creation->slot = proxy;
      if (proxy == nullptr && pending->error == nullptr)
        pending->error = std::move (error);
    }
  if (--pending->outstanding == 0)
    {
      if (pending->record != nullptr)
        land (pending);
      else if (Batch *batch = pending->batch)
        finish_member (pending->state, batch, pending);  /* the record went meanwhile */
    }
  pending_unref (pending);
}

void
create (Pending *pending, const gchar *interface_name, GDBusProxy **slot)
{
  const State *state = pending->state;
  const HalvixPluginDbus *plugin = state->plugin;
  const bool lean = dbus::is_lean (state->plugin) || pending->carried;
  pending->outstanding++;
  dbus::ProxyRules rules;
  if (!lean)
    rules = dbus::hold_proxy_rules (state->plugin, state->connection, pending->record,
                                    interface_name);
  GDBusProxyFlags flags = lean ? dbus::lean_proxy_flags () : dbus::default_proxy_flags ();
  if (pending->carried && !pending->silent)
    flags = static_cast<GDBusProxyFlags> (flags & ~G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES);
  g_dbus_proxy_new (state->connection, flags,
                    nullptr, lean ? state->owner.c_str () : plugin->bus_name,
                    pending->record->object_path, interface_name, pending->cancellable,
                    on_proxy_made, new Creation{pending_ref (pending), slot, rules});
}

/* Both at once: the property proxy is dropped when the method proxy
 * fails, as on the synchronous path. */
void
create_both (Pending *pending)
{
  const HalvixPluginDbus *plugin = pending->state->plugin;
  create (pending, plugin->interface_name, &pending->method);
  if (plugin->property_interface_name != nullptr)
    create (pending, plugin->property_interface_name, &pending->property);
}

/* A lean proxy is made on the spot: it sends nothing. */
GDBusProxy *
make_lean (State *state, const HalvixPluginDbusConnection *record, const gchar *interface_name,
           halvix::ErrorPtr &error)
{
  halvix::ErrorPtr local;
  GDBusProxy *proxy = g_dbus_proxy_new_sync (state->connection, dbus::lean_proxy_flags (), nullptr,
                                             state->owner.c_str (), record->object_path,
                                             interface_name, nullptr, halvix::ErrorOut (local));
  if (proxy == nullptr && error == nullptr)
    error = std::move (local);
  return proxy;
}

/* A batch member whose follower feeds its proxies: both made as lean ones
 * on the spot (no message, no main-context source per proxy), in the
 * default mode with their caches seeded from the follower's. */
void
make_silent (Pending *pending)
{
  State *state = pending->state;
  HalvixPluginDbus *plugin = state->plugin;
  HalvixPluginDbusConnection *record = pending->record;
  record->method_proxy = make_lean (state, record, plugin->interface_name, pending->error);
  if (record->method_proxy != nullptr && plugin->property_interface_name != nullptr)
    record->property_proxy =
        make_lean (state, record, plugin->property_interface_name, pending->error);
  if (!dbus::is_lean (plugin))
    for (GDBusProxy *proxy : {record->method_proxy, record->property_proxy})
      if (proxy != nullptr)
        halvix::trees::seed_proxy (plugin, record->id, proxy);
  if (pending->error != nullptr)
    warn (pending->error.get ());
}

}  // namespace

void
start_proxies (State *state, HalvixPluginDbusConnection *record, Batch *batch)
{
  HalvixPluginDbus *plugin = state->plugin;
  abandon_pending (state, record);
  auto *pending = new Pending (state, record);
  pending->carried = halvix::trees::carries (plugin, record->id);
  pending->silent = pending->carried &&
                    (dbus::is_lean (plugin) || halvix::trees::keeps_values (plugin, record->id));
  state->pending[record] = pending;

  if (batch == nullptr && dbus::is_lean (plugin))
    {
      record->method_proxy = make_lean (state, record, plugin->interface_name, pending->error);
      if (record->method_proxy != nullptr && plugin->property_interface_name != nullptr)
        record->property_proxy =
            make_lean (state, record, plugin->property_interface_name, pending->error);
      if (record->method_proxy != nullptr)
        dbus::follow (plugin, record);
      pending->ready_due = true;
      state->ready_queue.push_back (record);
      if (state->ready_source == nullptr)
        {
          state->ready_source = g_idle_source_new ();
          g_source_set_callback (state->ready_source, on_ready_idle, ref (state), unref);
          g_source_attach (state->ready_source, g_main_context_get_thread_default ());
        }
      return;
    }

  pending->batch = batch;
  pending->cancellable = g_cancellable_new ();
  if (batch != nullptr)
    {
      /* Started by start_members(), within the window. */
      batch->members.push_back (pending_ref (pending));
      batch->outstanding++;
      return;
    }
  create_both (pending);
}

void
start_batch (State *state, const std::vector<HalvixPluginDbusConnection *> *records,
             BatchDone done, gpointer data)
{
  auto *batch = new Batch;
  batch->state = state;
  batch->done = done;
  batch->data = data;
  state->batches.push_back (batch);
  if (records != nullptr)
    for (HalvixPluginDbusConnection *record : *records)
      start_proxies (state, record, batch);
  else
    {
      GHashTableIter iter;
      gpointer value;
      g_hash_table_iter_init (&iter, state->plugin->connections);
      while (g_hash_table_iter_next (&iter, nullptr, &value))
        start_proxies (state, static_cast<HalvixPluginDbusConnection *> (value), batch);
    }
  start_members (batch);
  if (batch->outstanding == 0)
    complete (state, batch);
}

void
abandon_pending (State *state, const HalvixPluginDbusConnection *record)
{
  const auto found = state->pending.find (record);
  if (found == state->pending.end ())
    return;
  Pending *pending = found->second;
  state->pending.erase (found);
  /* Creations in flight end cancelled at a later iteration; a member of
   * the appearance then counts as settled. */
  pending->record = nullptr;
  if (pending->cancellable != nullptr)
    g_cancellable_cancel (pending->cancellable);
  pending_unref (pending);
}

void
abandon_all_pending (State *state)
{
  std::vector<const HalvixPluginDbusConnection *> records;
  records.reserve (state->pending.size ());
  for (const auto &entry : state->pending)
    records.push_back (entry.first);
  for (Batch *batch : std::exchange (state->batches, {}))
    {
      for (Pending *member : batch->members)
        member->batch = nullptr;
      batch_free (batch);
    }
  for (const HalvixPluginDbusConnection *record : records)
    abandon_pending (state, record);
  state->ready_queue.clear ();
  if (state->ready_source != nullptr)
    {
      g_source_destroy (state->ready_source);
      g_clear_pointer (&state->ready_source, g_source_unref);
    }
}

void
clear_ready (State *state)
{
  GDestroyNotify destroy = std::exchange (state->ready_destroy, nullptr);
  gpointer data = std::exchange (state->ready_data, nullptr);
  state->ready = nullptr;
  if (destroy != nullptr)
    destroy (data);
}

}  // namespace halvix::objects
