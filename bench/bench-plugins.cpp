/* The clients the D-Bus benchmarks compare.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-plugins.h"

#include "bench-client.h"

namespace bench {

namespace {

/* The one event every client dispatches per Tick. */
constexpr int kTickEvent = 1;
// Writable arrays instead of literals: the host and list calls take plain char * or gpointer, so
// these pass without a cast.
char kTickName[] = "tick";
char kSeqKey[] = "seq";
char kTextKey[] = "text";

// Sink for events that reach the producer; user_data is the CountingProducer that registered
// itself in its constructor.
void
count_event (const EvhostEvent *, gpointer user_data)
{
  static_cast<CountingProducer *> (user_data)->events++;
}

/* Declares the Tick event by hand, into a table of the client's own. */
GHashTable *
declare_by_hand (CountingProducer &producer)
{
  // Ids and handles are packed into the pointers themselves, so the table owns nothing and
  // destroying it frees no keys or values.
  GHashTable *events = g_hash_table_new (g_direct_hash, g_direct_equal);
  const int handle = event_producer_register_list (producer.get (), kTickName, nullptr);
  g_hash_table_insert (events, GINT_TO_POINTER (kTickEvent), GINT_TO_POINTER (handle));
  return events;
}

/* The hand-written dispatch of one Tick: lookup, prepare, two pairs,
 * send, free. */
void
dispatch_by_hand (CountingProducer &producer, GHashTable *events, GVariant *parameters)
{
  guint32 seq;
  const char *text;
  // "&s" borrows the string from parameters instead of copying it, so text is usable only while
  // parameters lives. The event that carries it is therefore sent and freed before this returns.
  g_variant_get (parameters, "(u&s)", &seq, &text);

  const int handle =
      GPOINTER_TO_INT (g_hash_table_lookup (events, GINT_TO_POINTER (kTickEvent)));
  // A lookup that finds nothing gives NULL, which reads as 0, so one test covers both an
  // undeclared id and a registration without a positive handle.
  if (handle <= 0)
    return;
  void *event = event_producer_prepare_event (producer.get (), handle);
  if (event == nullptr)
    return;
  // The number travels in the pointer value itself: the host gets seq, not the address of a local.
  event_set_value (event, kSeqKey, GUINT_TO_POINTER (seq));
  event_set_value (event, kTextKey, const_cast<char *> (text));
  event_producer_send_event (producer.get (), event, nullptr);
  event_free (event);
}

void
count_tick (ClientState &state, int id)
{
  // An id outside the table is ignored. With three clients' slots 0, 1 and 2, for example, id 3
  // and id -1 both leave the counts alone.
  if (id >= 0 && static_cast<size_t> (id) < state.ticks.size ())
    state.ticks[static_cast<size_t> (id)]++;
}

}  // namespace

/* ---- Producer ----------------------------------------------------------- */

CountingProducer::CountingProducer () : producer_ (evhost_producer_new ())
{
  evhost_producer_set_recording (producer_, FALSE);
  // The sink keeps this address, so the object must stay where it is; the deleted copy operations
  // in the class see to that.
  evhost_producer_set_sink (producer_, count_event, this);
}

CountingProducer::~CountingProducer ()
{
  evhost_producer_free (producer_);
}

/* ---- The library's way -------------------------------------------------- */

LibraryClient::LibraryClient (CountingProducer &producer, guint32 n_ids,
                              const char *property_interface, bool subscribe, bool lean)
    : subscribe_ (subscribe)
{
  // Sized before anything can call back: the length is also the number of ids that on_up
  // subscribes.
  ticks.assign (n_ids, 0);
  gpointer ref = producer.get ();
  plugin_ = halvix_plugin_dbus_new (&ref);
  // g_error aborts the process, so a run that asked for lean mode can't go on to measure the
  // ordinary one.
  if (lean && !halvix_plugin_dbus_set_lean (plugin_, TRUE))
    g_error ("halvix_plugin_dbus_set_lean refused a fresh plugin");
  // The static callbacks find their client only through user_data, so it is set before any
  // connection is added.
  plugin_->user_data = this;
  plugin_->service_up = on_up;
  plugin_->service_down = on_down;
  plugin_->signal_received = on_signal;
  halvix_plugin_declare_event (&plugin_->parent, kTickEvent, kTickName, nullptr);
  for (guint32 i = 0; i < n_ids; i++)
    halvix_plugin_dbus_setup_connection (plugin_, static_cast<int> (i), kServiceName,
                                         object_path (i).c_str (), kInterface,
                                         property_interface);
}

LibraryClient::~LibraryClient ()
{
  halvix_plugin_dbus_destroy (plugin_);
}

void
LibraryClient::on_up (HalvixPluginDbus *plugin)
{
  auto *self = static_cast<LibraryClient *> (plugin->user_data);
  // Taken before the subscriptions, so up_at leaves their cost out. The up flag comes last: once
  // it is seen, the subscribe calls have been made.
  self->up_at = g_get_monotonic_time ();
  if (self->subscribe_)
    for (size_t id = 0; id < self->ticks.size (); id++)
      halvix_plugin_dbus_setup_signal (plugin, static_cast<int> (id), "Tick", nullptr);
  self->up = true;
}

// Only sets down; up keeps its value, so code waiting for another service-up has to clear the
// flags itself.
void
LibraryClient::on_down (HalvixPluginDbus *plugin)
{
  static_cast<LibraryClient *> (plugin->user_data)->down = true;
}

void
LibraryClient::on_signal (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  guint32 seq;
  const char *text;
  g_variant_get (parameters, "(u&s)", &seq, &text);

  /* The pairs in caller-owned nodes: no allocation per signal. */
  GList nodes[4] = {};
  // Alternating key and value, the order in which a dispatch list is read.
  gpointer data[4] = { kSeqKey, GUINT_TO_POINTER (seq), kTextKey, const_cast<char *> (text) };
  for (int i = 0; i < 4; i++)
    {
      // Links the stack nodes into a proper GList: node 0 has no prev, node 3 no next. They die
      // with this call and must never go to g_list_free.
      nodes[i].data = data[i];
      nodes[i].next = i < 3 ? &nodes[i + 1] : nullptr;
      nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
    }
  // The result is ignored and the Tick is counted either way, so ticks counts signals received
  // while the producer counts events that arrived.
  halvix_plugin_dispatch_event_list (&plugin->parent, kTickEvent, nodes, nullptr);
  count_tick (*static_cast<LibraryClient *> (plugin->user_data), id);
}

namespace {

// Walks the plugin's own connection table; each comparison adds 1 for a proxy that exists and 0
// for NULL.
guint
count_records (HalvixPluginDbus *plugin, bool property)
{
  guint n = 0;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    {
      const auto *record = static_cast<const HalvixPluginDbusConnection *> (value);
      n += (property ? record->property_proxy : record->method_proxy) != nullptr;
    }
  return n;
}

}  // namespace

guint
LibraryClient::n_method_proxies () const
{
  return count_records (plugin_, false);
}

guint
LibraryClient::n_property_proxies () const
{
  return count_records (plugin_, true);
}

/* ---- By hand, with proxies ---------------------------------------------- */

ProxyClient::ProxyClient (CountingProducer &producer, guint32 n_ids,
                          const char *property_interface, bool subscribe)
    : producer_ (producer),
      events_ (declare_by_hand (producer)),
      property_interface_ (property_interface != nullptr ? property_interface : ""),
      has_property_interface_ (property_interface != nullptr),
      subscribe_ (subscribe)
{
  ticks.assign (n_ids, 0);
  // Signal handlers are given the address of a record, so the vector must not reallocate once they
  // are connected. It is filled here and never grows afterwards.
  records_.reserve (n_ids);
  for (guint32 i = 0; i < n_ids; i++)
    records_.push_back ({ this, static_cast<int> (i), object_path (i), nullptr, nullptr });
  // Started last, because on_appeared walks the records. GIO also reports a name that has no owner
  // yet, so down can turn true before the service was ever up.
  watch_ = g_bus_watch_name (G_BUS_TYPE_SYSTEM, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             on_appeared, on_vanished, this, nullptr);
}

ProxyClient::~ProxyClient ()
{
  // The watch goes first, so that no later appearance can refill the records being released.
  g_bus_unwatch_name (watch_);
  release ();
  g_hash_table_destroy (events_);
}

void
ProxyClient::release ()
{
  for (auto &record : records_)
    {
      // The handler's data points into records_, so it is disconnected explicitly: dropping our
      // reference need not end a proxy that something else still holds.
      if (record.method_proxy != nullptr)
        g_signal_handlers_disconnect_by_data (record.method_proxy, &record);
      // Clearing also resets the pointer to NULL, which lets release() run on vanishing and again
      // in the destructor.
      g_clear_object (&record.method_proxy);
      g_clear_object (&record.property_proxy);
    }
}

void
ProxyClient::on_appeared (GDBusConnection *connection, const char *, const char *,
                          gpointer user_data)
{
  auto *self = static_cast<ProxyClient *> (user_data);
  for (auto &record : self->records_)
    {
      // Blocks until the proxy is ready. On failure it returns NULL, and that record is then
      // skipped for the property proxy, the handler and the counts.
      record.method_proxy = g_dbus_proxy_new_sync (connection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                                   kServiceName, record.path.c_str (),
                                                   kInterface, nullptr, nullptr);
      if (record.method_proxy != nullptr && self->has_property_interface_)
        record.property_proxy = g_dbus_proxy_new_sync (
            connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kServiceName, record.path.c_str (),
            self->property_interface_.c_str (), nullptr, nullptr);
    }
  // Marks the moment all proxies are made, before the handlers are connected, to match where
  // LibraryClient takes its time.
  self->up_at = g_get_monotonic_time ();
  if (self->subscribe_)
    for (auto &record : self->records_)
      if (record.method_proxy != nullptr)
        g_signal_connect (record.method_proxy, "g-signal", G_CALLBACK (on_signal), &record);
  self->up = true;
}

void
ProxyClient::on_vanished (GDBusConnection *, const char *, gpointer user_data)
{
  auto *self = static_cast<ProxyClient *> (user_data);
  self->release ();
  self->down = true;
}

void
ProxyClient::on_signal (GDBusProxy *, const char *, const char *signal_name,
                        GVariant *parameters, gpointer user_data)
{
  auto *record = static_cast<Record *> (user_data);
  // "g-signal" fires for whichever signal the proxy receives, so the name is checked here.
  if (g_strcmp0 (signal_name, "Tick") != 0)
    return;
  dispatch_by_hand (record->client->producer_, record->client->events_, parameters);
  count_tick (*record->client, record->id);
}

guint
ProxyClient::n_method_proxies () const
{
  guint n = 0;
  for (const auto &record : records_)
    n += record.method_proxy != nullptr;
  return n;
}

guint
ProxyClient::n_property_proxies () const
{
  guint n = 0;
  for (const auto &record : records_)
    n += record.property_proxy != nullptr;
  return n;
}

/* ---- By hand, with a bare subscription ---------------------------------- */

RawClient::RawClient (CountingProducer &producer)
    : producer_ (producer), events_ (declare_by_hand (producer))
{
  // One slot, since only object 0 is followed.
  ticks.assign (1, 0);
  // The sender, interface, member and path given here do the filtering, so on_signal needs no name
  // check. With no watch, up is set at once, and up_at and down keep their initial values.
  subscription_ = g_dbus_connection_signal_subscribe (
      system_bus (), kServiceName, kInterface, "Tick", object_path (0).c_str (), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  up = true;
}

RawClient::~RawClient ()
{
  // A subscription id means something only on the connection that issued it, so system_bus() has
  // to return the same one as in the constructor.
  g_dbus_connection_signal_unsubscribe (system_bus (), subscription_);
  g_hash_table_destroy (events_);
}

void
RawClient::on_signal (GDBusConnection *, const char *, const char *, const char *, const char *,
                      GVariant *parameters, gpointer user_data)
{
  auto *self = static_cast<RawClient *> (user_data);
  dispatch_by_hand (self->producer_, self->events_, parameters);
  count_tick (*self, 0);
}

}  // namespace bench
