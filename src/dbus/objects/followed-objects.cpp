/* Every interface of a followed object: the check for calls and routes,
 * the property cache's subscription, its reads (a window of them in flight
 * at a time) and the property routes, which live as long as their object.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/follower-private.h"

#include "objects/objects.h"
#include "record/plugin-private.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvix::trees {

namespace {

// Serves calls, property reads and property routes for followed objects from the follower's table
// instead of from subscriptions per object. One subscription brings in the owner's signals;
// on_tree_object_signal() updates the cache, then the record's proxy, then the routes, so handlers
// find the new values. A cached read that misses queues a Get and returns null; on_fetched()
// stores the answer and passes it to the same routes. Queue, counters and failure marks belong to
// one appearance, from subscribe_objects() to unsubscribe_objects(). Handlers may end routes or
// the follower, so references are held around them and the state is tested again afterwards.
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
/* Reads in flight at once per follower: each keeps a timeout source in
 * the main context, and a stock bus lets a connection wait on only 128
 * replies. */
constexpr guint kFetchWindow = 16;

// These interfaces pass check_interface() without being in the object's list, while property
// routes on them are refused. The name must not be null, as g_str_equal() compares it directly.
bool
is_standard (const char *interface_name)
{
  return g_str_equal (interface_name, kProperties) ||
         g_str_equal (interface_name, "org.freedesktop.DBus.Introspectable") ||
         g_str_equal (interface_name, "org.freedesktop.DBus.Peer");
}

// Builds the list for the error text of check_interface(): two entries give "org.example.A,
// org.example.B", an empty list gives "none".
std::string
names_of (const objects::Interfaces &all)
{
  std::string names;
  for (const objects::Interface &entry : all)
    {
      if (!names.empty ())
        names += ", ";
      names += g_quark_to_string (entry.name);
    }
  return names.empty () ? "none" : names;
}

// Compares quarks, so the caller interns or looks up the name once and the search itself compares
// integers.
bool
has_interface (const objects::Interfaces &all, GQuark name)
{
  return std::any_of (all.begin (), all.end (),
                      [name] (const objects::Interface &entry) { return entry.name == name; });
}

}  // namespace

/* ---- Property routes --------------------------------------------------- */

struct PropertyRoute {
  gint                         refs = 1;  /* the follower's, and each delivery's */
  // Cleared by end_route() while a delivery may still hold the route; deliver() tests it before
  // each call, so an ended route gets no further values.
  bool                         alive = true;
  // Grows with each route added and gives the order of delivery, as the table's own order is not
  // relied on.
  guint                        number = 0;
  int                          id = 0;
  GQuark                       interface = 0;
  std::string                  property;  /* empty: every property */
  HalvixPluginDbusPropertyFunc func = nullptr;
  gpointer                     data = nullptr;
  GDestroyNotify               destroy = nullptr;
};

namespace {

void
route_unref (PropertyRoute *route)
{
  if (--route->refs == 0)
    delete route;
}

/* The route leaves the follower's table and its data goes; a delivery in
 * progress keeps the route itself until it returns. */
void
end_route (Follower *follower, PropertyRoute *route)
{
  // Several routes can share an id, so the entry is found by its pointer. The loop stops right
  // after the erase because the iterator is no longer valid.
  const auto [first, last] = follower->property_routes.equal_range (route->id);
  for (auto entry = first; entry != last; ++entry)
    if (entry->second == route)
      {
        follower->property_routes.erase (entry);
        break;
      }
  // The route is out of the table and marked dead before the destroy function runs, so code called
  // from there can neither find it nor deliver to it.
  route->alive = false;
  if (route->destroy != nullptr)
    route->destroy (std::exchange (route->data, nullptr));
  route_unref (route);
}

/* Runs the routes of @id that match, in the order they were added. A
 * function may end routes, the follower or the plugin. */
void
deliver (Follower *follower, int id, GQuark interface,
         const std::vector<std::pair<std::string, GVariant *>> &values)
{
  // Works on a referenced copy of the matches: a function may erase entries from the table, and a
  // route it adds does not see the current change.
  std::vector<PropertyRoute *> routes;
  const auto [first, last] = follower->property_routes.equal_range (id);
  for (auto entry = first; entry != last; ++entry)
    if (entry->second->interface == interface)
      {
        entry->second->refs++;
        routes.push_back (entry->second);
      }
  if (routes.empty ())
    return;
  // Sorting by number restores the order of adding: routes found as 7, 4, 9 run as 4, 7, 9.
  std::sort (routes.begin (), routes.end (),
             [] (const PropertyRoute *a, const PropertyRoute *b) { return a->number < b->number; });
  follower_ref (follower);
  const char *interface_name = g_quark_to_string (interface);
  // Values form the outer loop, so every matching route sees one property before the next is
  // handed out. Both alive flags are read again for each call because the previous function may
  // have ended the route or the follower.
  for (const auto &[name, value] : values)
    for (PropertyRoute *route : routes)
      if (route->alive && follower->alive &&
          (route->property.empty () || route->property == name))
        route->func (follower->plugin, id, interface_name, name.c_str (), value, route->data);
  follower_unref (follower);
  for (PropertyRoute *route : routes)
    route_unref (route);
}

/* ---- Reads of properties not cached ------------------------------------ */

}  // namespace

struct Fetch {
  // Not a reference while the fetch is queued; send_fetches() takes one when it sends. Queued
  // fetches are therefore deleted in unsubscribe_objects().
  Follower     *follower;
  int           id;
  guint64       serial;
  GQuark        interface;
  std::string   property;
  std::string   path;
  GCancellable *appearance = nullptr;  /* the one it was sent in, once sent */

  ~Fetch () { g_clear_object (&appearance); }
};

namespace {

// Id 1000 with serial 3 gives "1000/3/org.example.A/Name". With the serial in the key, marks left
// under the same id but another serial do not match.
std::string
fetch_key (int id, guint64 serial, GQuark interface, const char *property)
{
  return std::to_string (id) + '/' + std::to_string (serial) + '/' +
         g_quark_to_string (interface) + '/' + property;
}

void send_fetches (Follower *follower);

void
on_fetched (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Fetch> fetch (static_cast<Fetch *> (data));
  Follower *follower = fetch->follower;
  halvix::ErrorPtr error;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                   halvix::ErrorOut (error));
  /* An answer of an earlier appearance counts for nothing. */
  const bool current = follower->alive && fetch->appearance == follower->fetches_cancellable &&
                       !g_cancellable_is_cancelled (fetch->appearance);
  // The count drops only for a current answer. unsubscribe_objects() has already set it to 0, and
  // one more decrement would wrap the unsigned counter to 4294967295 and keep the window shut.
  if (current)
    {
      follower->fetches_in_flight--;
      const std::string key = fetch_key (fetch->id, fetch->serial, fetch->interface,
                                         fetch->property.c_str ());
      if (reply == nullptr)
        {
          // Remembered so that a caller asking repeatedly does not cause one failing call after
          // another. The mark goes when the service announces the property again or the appearance
          // ends.
          follower->fetches_failed.insert (key);
          g_log (nullptr, G_LOG_LEVEL_DEBUG, "Object tree of %s: reading %s.%s of %s failed: %s",
                 follower->plugin->bus_name, g_quark_to_string (fetch->interface),
                 fetch->property.c_str (), fetch->path.c_str (), error->message);
        }
      follower->fetching.erase (key);
      GVariant *value = nullptr;
      if (reply != nullptr)
        g_variant_get (reply, "(v)", &value);
      // A value the table does not accept for this id and serial is not delivered either.
      if (value != nullptr &&
          follower->table.set_cached (fetch->id, fetch->serial, fetch->interface,
                                      fetch->property.c_str (), value))
        {
          objects::PropertyChange change;
          change.values.emplace_back (fetch->property,
                                      follower->table.cached (fetch->id, fetch->interface,
                                                              fetch->property.c_str ()));
          deliver (follower, fetch->id, fetch->interface, change.values);
        }
      /* Unless a route ended the follower or its appearance. */
      if (follower->alive && follower->fetches_cancellable != nullptr)
        send_fetches (follower);
      if (value != nullptr)
        g_variant_unref (value);
    }
  if (reply != nullptr)
    g_variant_unref (reply);
  // Balances the reference taken in send_fetches(), also for answers that count for nothing.
  follower_unref (follower);
}

// Tops the window up from the front of the queue. With 20 reads queued and none in flight, 16 go
// out and 4 wait; each current answer then makes room for one more.
void
send_fetches (Follower *follower)
{
  const objects::State *state = objects::lookup (follower->plugin);
  while (follower->fetches_in_flight < kFetchWindow && !follower->fetches_queued.empty () &&
         state != nullptr && follower->connection != nullptr)
    {
      Fetch *fetch = follower->fetches_queued.front ();
      follower->fetches_queued.pop_front ();
      follower->fetches_in_flight++;
      // Ties the read to this appearance. The fetch's own reference also keeps the address from
      // being reused, so the pointer comparison in on_fetched() is reliable.
      fetch->appearance = G_CANCELLABLE (g_object_ref (follower->fetches_cancellable));
      follower_ref (follower);
      // From here on_fetched() owns the fetch and deletes it, on success, error and cancellation
      // alike.
      g_dbus_connection_call (follower->connection, state->owner.c_str (), fetch->path.c_str (),
                              kProperties, "Get",
                              g_variant_new ("(ss)", g_quark_to_string (fetch->interface),
                                             fetch->property.c_str ()),
                              G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                              follower->fetches_cancellable, on_fetched, fetch);
    }
}

/* ---- The subscription -------------------------------------------------- */

/* A PropertiesChanged of @object_path into the cache: TRUE with @change
 * filled when it is a followed object's. */
bool
take_properties_changed (Follower *follower, const char *object_path, GVariant *parameters,
                         objects::PropertyChange &change)
{
  if (!follower->table.properties_changed (object_path, parameters, change))
    return false;
  /* A property the service sends again may be read again. */
  const guint64 serial = follower->table.serial_of (change.id);
  for (const auto &[name, value] : change.values)
    follower->fetches_failed.erase (fetch_key (change.id, serial, change.interface, name.c_str ()));
  return true;
}

/* The record's method proxy of the followed object at @path, referenced,
 * once its proxies are made; NULL otherwise. */
GDBusProxy *
method_proxy_at (Follower *follower, const char *path)
{
  // The proxy is returned with a reference because handlers run on it may remove the record that
  // holds it.
  const std::optional<int> id = follower->table.lookup (path);
  if (!id || follower->waiting.count (*id) != 0)
    return nullptr;
  const HalvixPluginDbusConnection *record = dbus::lookup_connection (follower->plugin, *id);
  return record != nullptr && record->method_proxy != nullptr
             ? G_DBUS_PROXY (g_object_ref (record->method_proxy))
             : nullptr;
}

/* What a default proxy's own subscriptions do, for a followed object's
 * method proxy, which has none: its signals as "g-signal", its property
 * changes as "g-properties-changed", after its cache took them (default
 * mode; lean mode's proxies keep none). */
void
deliver_to_proxy (Follower *follower, const char *path, const char *interface_name,
                  const char *signal_name, GVariant *parameters, const char *sender,
                  bool properties)
{
  const HalvixPluginDbus *plugin = follower->plugin;
  if (!properties && g_strcmp0 (interface_name, plugin->interface_name) != 0)
    return;
  if (properties)
    {
      // The body comes from the service and may have any shape. The type is checked first because
      // the format strings below require exactly this one.
      if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sa{sv}as)")))
        return;
      const gchar *changed_interface = nullptr;
      g_variant_get_child (parameters, 0, "&s", &changed_interface);
      // The method proxy stands for the plugin's one interface, so changes on the object's other
      // interfaces go to the cache and the routes but not to it.
      if (g_strcmp0 (changed_interface, plugin->interface_name) != 0)
        return;
      /* Without values kept, default proxies loaded and follow their own. */
      if (!follower->table.keeps_values () && !dbus::is_lean (follower->plugin))
        return;
    }
  GDBusProxy *proxy = method_proxy_at (follower, path);
  if (proxy == nullptr)
    return;
  if (!properties)
    {
      // Looked up only once a proxy exists: g_signal_lookup() finds nothing before the class is
      // initialised, and the static would keep that 0 for good.
      static const guint signal_id = g_signal_lookup ("g-signal", G_TYPE_DBUS_PROXY);
      // The detail serves handlers connected to a single signal name. Connecting such a handler
      // interns the name, so when the lookup yields 0 there is none to miss.
      g_signal_emit (proxy, signal_id, g_quark_try_string (signal_name), sender, signal_name,
                     parameters);
      g_object_unref (proxy);
      return;
    }
  GVariant *changed = nullptr;
  const gchar **invalidated = nullptr;
  // The skipped first member is the interface name read above. @changed is a new reference;
  // @invalidated is an array to free whose strings still belong to @parameters, hence g_free() and
  // not g_strfreev().
  g_variant_get (parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
  if (!dbus::is_lean (follower->plugin))
    {
      GVariantIter iter;
      const gchar *name = nullptr;
      GVariant *value = nullptr;
      g_variant_iter_init (&iter, changed);
      while (g_variant_iter_next (&iter, "{&sv}", &name, &value))
        {
          // The proxy's cache is brought up to date before the signal goes out, as GDBus does
          // itself, so a handler that reads the proxy sees the announced values. A null value, as
          // passed for invalidated names below, removes the entry.
          g_dbus_proxy_set_cached_property (proxy, name, value);
          g_variant_unref (value);
        }
      for (const gchar **gone = invalidated; *gone != nullptr; gone++)
        g_dbus_proxy_set_cached_property (proxy, *gone, nullptr);
    }
  static const guint changed_id = g_signal_lookup ("g-properties-changed", G_TYPE_DBUS_PROXY);
  g_signal_emit (proxy, changed_id, 0, changed, invalidated);
  g_variant_unref (changed);
  g_free (invalidated);
  g_object_unref (proxy);
}

/* Every signal of the owner: the ObjectManager's go to the tree's own
 * subscription; the followed objects' to their proxies, and their
 * property changes to the cache and its routes. */
void
on_tree_object_signal (GDBusConnection *, const gchar *sender, const gchar *object_path,
                       const gchar *interface_name, const gchar *signal_name,
                       GVariant *parameters, gpointer data)
{
  auto *follower = static_cast<Follower *> (data);
  // The subscription has no path filter, so signals of the owner from outside the tree arrive as
  // well and are dropped here, as is one that comes after unsubscribing.
  if (!follower->alive || follower->objects_subscription == 0 ||
      !follower->table.in_tree (object_path))
    return;
  /* The cache first, so that every handler below reads the new values;
   * then the record's proxy, then the property routes. */
  const bool properties = g_str_equal (interface_name, kProperties) &&
                          g_str_equal (signal_name, "PropertiesChanged");
  objects::PropertyChange change;
  // The test on the left comes first: other signals never reach the cache, and @change stays empty
  // for them.
  const bool changed =
      properties && take_properties_changed (follower, object_path, parameters, change);
  // A handler on the proxy may unfollow or end the appearance. The reference keeps the follower
  // readable for the tests before the routes are served.
  follower_ref (follower);
  deliver_to_proxy (follower, object_path, interface_name, signal_name, parameters, sender,
                    properties);
  /* Only once the object's "added" ran: before it, no route can exist. */
  if (changed && follower->alive && follower->objects_subscription != 0)
    deliver (follower, change.id, change.interface, change.values);
  follower_unref (follower);
}


// Gives null until the object has left the waiting set, so callers of the public functions cannot
// read or route an object ahead of its "added". check_interface() asks follower_of() directly and
// is not held back by this.
Follower *
cache_of (const HalvixPluginDbus *plugin, int id)
{
  Follower *follower = follower_of (plugin, id);
  if (follower == nullptr || !follower->table.keeps_every_interface () ||
      follower->waiting.count (id) != 0)
    return nullptr;
  return follower;
}

}  // namespace

// Needs follower->connection to be set already; unsubscribe_objects() undoes all three steps.
void
subscribe_objects (Follower *follower, const char *owner)
{
  /* One subscription and one rule for every object below the manager's
   * path, whatever the tree's size: its proxies have none of their own. */
  follower->objects_subscription = g_dbus_connection_signal_subscribe (
      follower->connection, owner, nullptr, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_tree_object_signal, follower_ref (follower),
      follower_unref);
  // NO_MATCH_RULE means GDBus asks the bus for nothing, so this rule is what makes the signals
  // arrive. For owner :1.42 and path /org/example it reads
  // type='signal',sender=':1.42',path_namespace='/org/example', which covers that path and
  // everything below it.
  follower->objects_rule = dbus::rule_hold (
      dbus::ensure_state (follower->plugin), follower->connection,
      std::string ("type='signal',sender='") + owner + "',path_namespace='" +
          follower->manager_path + "'",
      "no signals or property changes of the objects below " + follower->manager_path);
  // Identifies the appearance for its reads, and its presence is what allows a cache miss to queue
  // one.
  follower->fetches_cancellable = g_cancellable_new ();
}

// Can run when nothing was subscribed, as the subscription and the cancellable are tested first.
// It has to run while the connection is still held. Property routes are left alone;
// end_property_routes() ends those per object.
void
unsubscribe_objects (Follower *follower)
{
  if (follower->objects_subscription != 0)
    g_dbus_connection_signal_unsubscribe (follower->connection,
                                          follower->objects_subscription);
  follower->objects_subscription = 0;
  dbus::rule_release (std::exchange (follower->objects_rule, nullptr));
  if (follower->fetches_cancellable != nullptr)
    {
      // Reads already sent still finish in on_fetched(), which frees them; with the cancellable
      // gone they no longer count as current.
      g_cancellable_cancel (follower->fetches_cancellable);
      g_clear_object (&follower->fetches_cancellable);
    }
  // Queued reads were not sent, so no callback will free them.
  for (Fetch *fetch : follower->fetches_queued)
    delete fetch;
  follower->fetches_queued.clear ();
  // Everything counted or marked belonged to the old appearance. With the failure marks gone, a
  // property that could not be read then may be asked for again in the next one.
  follower->fetches_in_flight = 0;
  follower->fetching.clear ();
  follower->fetches_failed.clear ();
}

// The routes are collected first because end_route() erases entries from the table being walked.
// They end in the order they were added.
void
end_property_routes (Follower *follower, int id)
{
  std::vector<PropertyRoute *> ending;
  const auto [first, last] = follower->property_routes.equal_range (id);
  for (auto entry = first; entry != last; ++entry)
    ending.push_back (entry->second);
  std::sort (ending.begin (), ending.end (),
             [] (const PropertyRoute *a, const PropertyRoute *b) { return a->number < b->number; });
  for (PropertyRoute *route : ending)
    end_route (follower, route);
}

// True means no objection: it is also the answer for an id that is not followed and for a follower
// that does not keep every interface. @error is set only when false is returned.
bool
check_interface (const HalvixPluginDbus *plugin, int id, const char *interface_name,
                 GError **error)
{
  const Follower *follower = follower_of (plugin, id);
  if (follower == nullptr || !follower->table.keeps_every_interface () ||
      is_standard (interface_name))
    return true;
  const objects::Interfaces *all = follower->table.interfaces_of (id);
  if (all == nullptr)
    return true;  /* no object: the record's own checks answer */
  // The table stores names as quarks, so a string without a quark cannot be in it. Trying instead
  // of interning keeps arbitrary names from callers out of GLib's permanent string table.
  const GQuark name = g_quark_try_string (interface_name);
  if (name != 0 && has_interface (*all, name))
    return true;
  g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
               "The object at %s (id %d) has no interface %s; it has: %s",
               follower->table.path_of (id)->c_str (), id, interface_name,
               names_of (*all).c_str ());
  return false;
}

bool
is_followed_id (const HalvixPluginDbus *plugin, int id)
{
  return follower_of (plugin, id) != nullptr;
}

// Tells whether the table knows all interfaces of the object; keeps_values() asks separately
// whether their property values are held too. Both are false for an id that is not followed.
bool
carries (const HalvixPluginDbus *plugin, int id)
{
  const Follower *follower = follower_of (plugin, id);
  return follower != nullptr && follower->table.keeps_every_interface ();
}

bool
keeps_values (const HalvixPluginDbus *plugin, int id)
{
  const Follower *follower = follower_of (plugin, id);
  return follower != nullptr && follower->table.keeps_values ();
}

// Copies the values the table holds for the proxy's own interface into the proxy's cache, so they
// are there without a GetAll. Nothing happens when the object or the interface is unknown, or when
// the entry has no properties.
void
seed_proxy (const HalvixPluginDbus *plugin, int id, GDBusProxy *proxy)
{
  const Follower *follower = follower_of (plugin, id);
  const objects::Interfaces *all =
      follower != nullptr ? follower->table.interfaces_of (id) : nullptr;
  const GQuark name = g_quark_try_string (g_dbus_proxy_get_interface_name (proxy));
  if (all == nullptr || name == 0)
    return;
  for (const objects::Interface &entry : *all)
    if (entry.name == name && entry.properties != nullptr)
      {
        GVariantIter iter;
        const gchar *property = nullptr;
        GVariant *value = nullptr;
        g_variant_iter_init (&iter, entry.properties);
        while (g_variant_iter_next (&iter, "{&sv}", &property, &value))
          {
            // The iterator hands out a new reference per value and the proxy takes its own, so
            // this one is dropped right after.
            g_dbus_proxy_set_cached_property (proxy, property, value);
            g_variant_unref (value);
          }
      }
}

// A route is known by its number alone, so every follower's table is searched.
bool
remove_property_route (HalvixPluginDbus *plugin, guint number)
{
  const Trees *trees = lookup (plugin);
  if (trees == nullptr)
    return false;
  for (Follower *follower : trees->followers)
    for (const auto &[id, route] : follower->property_routes)
      if (route->number == number)
        {
          // end_route() erases the entry the loop stands on, so the function has to return without
          // another step.
          end_route (follower, route);
          return true;
        }
  return false;
}

}  // namespace halvix::trees

using namespace halvix::trees;

/* ---- The functions ------------------------------------------------------ */

HALVIX_EXPORT gchar **
halvix_plugin_dbus_object_get_interfaces (HalvixPluginDbus *plugin, int id)
{
  const Follower *follower = cache_of (plugin, id);
  const halvix::objects::Interfaces *all =
      follower != nullptr ? follower->table.interfaces_of (id) : nullptr;
  if (all == nullptr)
    return nullptr;
  // One slot more than there are names, for the closing null, so g_strfreev() frees the result. An
  // object without interfaces gives an empty array, whereas null means that no such object is
  // available.
  auto **names = g_new (gchar *, all->size () + 1);
  std::size_t n = 0;
  for (const halvix::objects::Interface &entry : *all)
    names[n++] = g_strdup (g_quark_to_string (entry.name));
  names[n] = nullptr;
  return names;
}

// Does not block. A hit returns the value; a miss for an interface the object has starts a read
// and returns null, and the answer reaches the caller through a property route or a later call.
HALVIX_EXPORT GVariant *
halvix_plugin_dbus_object_get_cached_property (HalvixPluginDbus *plugin, int id,
                                               const gchar *interface_name,
                                               const gchar *property_name)
{
  if (interface_name == nullptr || property_name == nullptr)
    return nullptr;
  Follower *follower = cache_of (plugin, id);
  if (follower == nullptr || !follower->table.keeps_values ())
    return nullptr;
  const halvix::objects::Interfaces *all = follower->table.interfaces_of (id);
  const GQuark name = g_quark_try_string (interface_name);
  if (all == nullptr || name == 0 || !has_interface (*all, name))
    return nullptr;
  if (GVariant *value = follower->table.cached (id, name, property_name))
    return value;
  // Only a well-formed property name is sent to the service, and only while an appearance is
  // running.
  if (!halvix::dbus::is_property_name (property_name) || follower->fetches_cancellable == nullptr)
    return nullptr;
  const guint64 serial = follower->table.serial_of (id);
  std::string key = fetch_key (id, serial, name, property_name);
  // The failure test comes first, so a key that failed is not added to the running reads. insert()
  // reports false for a key already there, so asking twice before the answer sends one Get.
  if (follower->fetches_failed.count (key) != 0 || !follower->fetching.insert (key).second)
    return nullptr;
  // The path is copied into the fetch, so the read does not depend on the object staying in the
  // table. The fetch may wait in the queue if 16 reads are already out.
  follower->fetches_queued.push_back (new Fetch{follower, id, serial, name, property_name,
                                                *follower->table.path_of (id)});
  send_fetches (follower);
  return nullptr;
}

HALVIX_EXPORT guint
halvix_plugin_dbus_object_add_property_route (HalvixPluginDbus *plugin, int id,
                                              const gchar *interface_name,
                                              const gchar *property_name,
                                              HalvixPluginDbusPropertyFunc func,
                                              gpointer user_data, GDestroyNotify destroy)
{
  // Each refusal returns 0 with nothing stored: @destroy does not run and @user_data stays the
  // caller's. A null property name is accepted and asks for all properties of the interface.
  if (func == nullptr || interface_name == nullptr || !g_dbus_is_interface_name (interface_name) ||
      (property_name != nullptr && !halvix::dbus::is_property_name (property_name)))
    return 0;
  Follower *follower = cache_of (plugin, id);
  if (follower == nullptr || !follower->table.keeps_values ())
    return 0;
  halvix::ErrorPtr refusal;
  // check_interface() lets the standard interfaces pass, so they need the second test. They leave
  // @refusal null, which is why the warning below is conditional.
  if (!check_interface (plugin, id, interface_name, halvix::ErrorOut (refusal)) ||
      is_standard (interface_name))
    {
      if (refusal != nullptr)
        g_log (nullptr, G_LOG_LEVEL_WARNING, "No property route added: %s", refusal->message);
      return 0;
    }
  auto *route = new PropertyRoute;
  route->number = halvix::objects::take_route_number ();
  route->id = id;
  route->interface = g_quark_from_string (interface_name);
  route->property = property_name != nullptr ? property_name : "";
  route->func = func;
  route->data = user_data;
  route->destroy = destroy;
  // The table takes over the route's first reference, which end_route() drops.
  follower->property_routes.emplace (id, route);
  return route->number;
}
