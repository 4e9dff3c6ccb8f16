/* Signal routes: any interface's signals on a record's path, from the
 * watched name's owner, to functions of the plugin's. One subscription
 * for the whole plugin carries them all and routes by path, so a route
 * costs no subscription and no match rule per object.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-follower.h"
#include "objects/objects.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace halvix::objects {

// The two tables, by path and by number, share one reference. Each ReadyAsk holds one too, so a
// Route can outlive its place in the tables; alive tells whether it still has one.
struct Route {
  gint                              refs = 1;  /* the tables', and each delivery's */
  bool                              alive = true;
  guint                             number = 0;
  int                               id = 0;
  // Only compared, in end_routes_of: records may share a path, and one that goes must take just
  // its own routes.
  const HalvixPluginDbusConnection *record = nullptr;
  std::string                       path;
  std::string                       interface_name;
  std::string                       signal_name;  /* empty: every signal */
  std::string                       rule;         /* without the sender; empty: none */
  dbus::RuleHold                   *hold = nullptr;  /* the rule's, while the name has an owner */
  HalvixPluginDbusRouteReadyFunc    ready = nullptr;
  gpointer                          ready_data = nullptr;
  GDestroyNotify                    ready_destroy = nullptr;
  // Raised by each new ask and by each drop_hold, so an answer carrying an older number is
  // recognised as stale.
  guint                             ready_serial = 0;  /* the answer awaited */
  HalvixPluginDbusRouteFunc         func = nullptr;
  gpointer                          data = nullptr;
  GDestroyNotify                    destroy = nullptr;
};

namespace {

// Frees the memory alone. The user's destroy functions run in end_route, not when a late delivery
// or answer lets go of the last reference.
void
route_unref (Route *route)
{
  if (--route->refs == 0)
    delete route;
}

// The sender is the owner's name at this appearance, which is why Route::rule is stored without
// it. With owner ":1.42" and rule "interface='a.b',member='C'" the result is
// "type='signal',sender=':1.42',interface='a.b',member='C'".
std::string
full_rule (const State *state, const std::string &rule)
{
  return "type='signal',sender='" + state->owner + "'," + rule;
}

/* The route's rule, held while the name has an owner: the bus's answer
 * is asked for, and a refusal reported with the routes it leaves deaf. */
void
take_hold (State *state, Route *route)
{
  if (route->rule.empty () || route->hold != nullptr)
    return;
  route->hold = dbus::rule_hold (dbus::ensure_state (state->plugin), state->connection,
                                 full_rule (state, route->rule),
                                 "no signals for routes on " + route->rule, route->id,
                                 route->number);
}

// Leaves hold NULL, so that take_hold asks for the rule again at the next appearance, with the new
// owner in it.
void
drop_hold (Route *route)
{
  dbus::rule_release (std::exchange (route->hold, nullptr));
  route->ready_serial++;  /* an answer on its way is for an appearance gone */
}

/* ---- Readiness ---------------------------------------------------------- */

struct ReadyAsk {
  // State and route each carry a reference, given back by ready_ask_free, because an answer can
  // come after the route has ended or the plugin has gone.
  State   *state;
  Route   *route;
  guint    serial;
  // An owned copy, or NULL when the route is ready.
  GError  *error = nullptr;
};

void
ready_ask_free (gpointer data)
{
  auto *ask = static_cast<ReadyAsk *> (data);
  g_clear_error (&ask->error);
  route_unref (ask->route);
  unref (ask->state);
  delete ask;
}

/* The route's ready function, once, at an iteration of its own. */
gboolean
on_ready_idle (gpointer data)
{
  auto *ask = static_cast<ReadyAsk *> (data);
  Route *route = ask->route;
  State *state = ask->state;
  // An ask made with serial 1 finds 2 here if the name vanished meanwhile. It is then dropped with
  // the ready function left in place, for the ask of the next appearance.
  if (state->plugin == nullptr || !route->alive || route->ready_serial != ask->serial ||
      route->ready == nullptr)
    return G_SOURCE_REMOVE;
  // The fields are emptied before the call: the function may remove the route or set another ready
  // function, and neither may run this destroy a second time.
  const HalvixPluginDbusRouteReadyFunc func = std::exchange (route->ready, nullptr);
  gpointer user_data = std::exchange (route->ready_data, nullptr);
  GDestroyNotify destroy = std::exchange (route->ready_destroy, nullptr);
  func (state->plugin, route->number, ask->error, user_data);
  if (destroy != nullptr)
    destroy (user_data);
  return G_SOURCE_REMOVE;
}

// Queues a second ReadyAsk with its own references and its own copy of the error, since the caller
// still owns @ask and frees it, and the error lasts only for the caller's callback.
void
answer_ready (ReadyAsk *ask, const GError *error)
{
  auto *later = new ReadyAsk{ref (ask->state), ask->route, ask->serial,
                             error != nullptr ? g_error_copy (error) : nullptr};
  ask->route->refs++;
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, on_ready_idle, later, ready_ask_free);
  // The calling thread's default context, where g_idle_add would always take the global one.
  g_source_attach (source, g_main_context_get_thread_default ());
  g_source_unref (source);
}

/* A route on the method interface has no rule of its own: a round trip
 * to the bus, after the rules of the records' proxies, tells when it
 * hears. Otherwise its rule's answer does. */
void
ask_ready (State *state, Route *route)
{
  // Without a subscription nothing can be heard yet. The ready function stays stored, and
  // subscribe_routes asks for it later.
  if (route->ready == nullptr || state->subscription == 0)
    return;
  route->refs++;
  // Raising the serial makes an earlier ask stale: after two asks with serials 1 and 2, only the
  // answer to 2 runs the ready function.
  auto *ask = new ReadyAsk{ref (state), route, ++route->ready_serial};
  if (route->hold != nullptr)
    {
      dbus::rule_hold_on_answer (
          route->hold,
          [] (gpointer data, const GError *error) {
            answer_ready (static_cast<ReadyAsk *> (data), error);
          },
          ask, ready_ask_free);
      return;
    }
  // The call has no cancellable. If the name goes before the reply, the serial raised by drop_hold
  // makes the answer void.
  g_dbus_connection_call (state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                          [] (GObject *source, GAsyncResult *result, gpointer data) {
                            halvix::ErrorPtr error;
                            GVariant *reply = g_dbus_connection_call_finish (
                                G_DBUS_CONNECTION (source), result, halvix::ErrorOut (error));
                            if (reply != nullptr)
                              g_variant_unref (reply);
                            auto *pending = static_cast<ReadyAsk *> (data);
                            answer_ready (pending, error.get ());
                            // An asynchronous call has no destroy notify for its data, so the ask
                            // is freed here, after answer_ready has made its own copy.
                            ready_ask_free (pending);
                          },
                          ask);
}

// The subscription filters by sender alone, so path, interface and signal name are all matched
// here.
void
on_signal (GDBusConnection *, const gchar *, const gchar *object_path,
           const gchar *interface_name, const gchar *signal_name, GVariant *parameters,
           gpointer data)
{
  auto *state = static_cast<State *> (data);
  if (state->plugin == nullptr || !state->present)
    return;
  const auto found = state->routes.find (std::string_view (object_path));
  if (found == state->routes.end ())
    return;
  /* A route may end, or the plugin go, inside any function: the path's
   * routes are held for the delivery (on the stack for a few). */
  const std::vector<Route *> &on_path = found->second;
  // The pointers are copied because a function that removes a route erases it from on_path, and
  // erases the whole table entry with the path's last route. Three routes fit in few; five go to
  // many.
  Route *few[4];
  std::vector<Route *> many;
  Route **held = few;
  const std::size_t n = on_path.size ();
  if (n > G_N_ELEMENTS (few))
    {
      many = on_path;
      held = many.data ();
    }
  else
    std::copy (on_path.begin (), on_path.end (), few);
  // Every reference is taken before the first function runs, since that function may end any of
  // the routes that follow.
  for (std::size_t i = 0; i < n; i++)
    held[i]->refs++;
  // Keeps the state readable for the check at each turn of the loop, even if a function tears the
  // plugin down.
  ref (state);
  for (std::size_t i = 0; i < n; i++)
    {
      Route *route = held[i];
      if (state->plugin == nullptr || !state->present)
        break;
      // A route ended by an earlier function of this same delivery is still held but no longer
      // alive. One added during the delivery is not in the copy and first hears the next signal.
      if (!route->alive || route->interface_name != interface_name ||
          (!route->signal_name.empty () && route->signal_name != signal_name))
        continue;
      route->func (state->plugin, route->id, interface_name, signal_name, parameters,
                   route->data);
    }
  unref (state);
  for (std::size_t i = 0; i < n; i++)
    route_unref (held[i]);
}

// Asks the bus for no rule, so only signals let through by the proxies' rules, lean mode's or the
// routes' holds arrive. The subscription owns a reference to the state, because GDBus may release
// its user data some time after the unsubscribe.
void
subscribe (State *state)
{
  state->subscription = g_dbus_connection_signal_subscribe (
      state->connection, state->owner.c_str (), nullptr, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, ref (state), unref);
}

// The route must still be in both tables: the result of the find is erased unchecked. The user's
// destroy functions come last, when the tables, the hold and the subscription no longer know the
// route.
void
end_route (State *state, Route *route)
{
  route->alive = false;
  std::vector<Route *> &on_path = state->routes[route->path];
  on_path.erase (std::find (on_path.begin (), on_path.end (), route));
  if (on_path.empty ())
    state->routes.erase (route->path);
  state->route_numbers.erase (route->number);
  drop_hold (route);
  // The last route takes the shared subscription with it; the next one added makes a new one.
  if (state->route_numbers.empty () && state->subscription != 0)
    {
      g_dbus_connection_signal_unsubscribe (state->connection, state->subscription);
      state->subscription = 0;
    }
  // Still set only if the ready function was never called; its data is released without a call.
  if (route->ready_destroy != nullptr)
    route->ready_destroy (route->ready_data);
  if (route->destroy != nullptr)
    route->destroy (route->data);
  route_unref (route);
}

}  // namespace

void
subscribe_routes (State *state)
{
  if (state->route_numbers.empty () || state->subscription != 0)
    return;
  subscribe (state);
  /* In the order the routes were added, each route's rule before its
   * round trip. */
  std::vector<Route *> routes;
  for (const auto &entry : state->route_numbers)
    routes.push_back (entry.second);
  // Numbers rise as routes are added, so sorting by number restores that order.
  std::sort (routes.begin (), routes.end (),
             [] (const Route *a, const Route *b) { return a->number < b->number; });
  for (Route *route : routes)
    take_hold (state, route);
  // A loop of its own, so that all the rules are requested before the first Ping is sent.
  for (Route *route : routes)
    ask_ready (state, route);
}

// The routes themselves stay in the tables, as do ready functions not yet called, for
// subscribe_routes to take up again.
void
unsubscribe_routes (State *state)
{
  // Holds are taken only while subscribed, so without a subscription there are none to drop.
  if (state->subscription == 0)
    return;
  g_dbus_connection_signal_unsubscribe (state->connection, state->subscription);
  state->subscription = 0;
  for (const auto &entry : state->route_numbers)
    drop_hold (entry.second);
}

void
end_routes_of (State *state, const HalvixPluginDbusConnection *record)
{
  const auto found = state->routes.find (record->object_path);
  if (found == state->routes.end ())
    return;
  // Collected first, because end_route changes the vector being walked and may erase its entry.
  std::vector<Route *> ending;
  for (Route *route : found->second)
    if (route->record == record)
      ending.push_back (route);
  for (Route *route : ending)
    end_route (state, route);
}

void
end_all_routes (State *state)
{
  std::vector<Route *> ending;
  for (const auto &entry : state->route_numbers)
    ending.push_back (entry.second);
  std::sort (ending.begin (), ending.end (),
             [] (const Route *a, const Route *b) { return a->number < b->number; });
  for (Route *route : ending)
    end_route (state, route);
}

guint
take_route_number ()
{
  /* Unique in the process, so another plugin's is refused. */
  static gint last_number = 0;
  // g_atomic_int_add returns the value before the addition: the first route gets 0 + 1 = 1, which
  // leaves 0 to mean that no route was added.
  return static_cast<guint> (g_atomic_int_add (&last_number, 1)) + 1;
}

}  // namespace halvix::objects

using namespace halvix::objects;

// The id needs a record already. When 0 is returned @destroy has not been run, so @user_data still
// belongs to the caller.
HALVIX_EXPORT guint
halvix_plugin_dbus_add_route (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                              const gchar *signal_name, HalvixPluginDbusRouteFunc func,
                              gpointer user_data, GDestroyNotify destroy)
{
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
  if (record == nullptr || func == nullptr || interface_name == nullptr ||
      !g_dbus_is_interface_name (interface_name) ||
      (signal_name != nullptr && !g_dbus_is_member_name (signal_name)))
    return 0;
  halvix::ErrorPtr refusal;
  if (!halvix::trees::check_interface (plugin, id, interface_name, halvix::ErrorOut (refusal)))
    {
      g_log (nullptr, G_LOG_LEVEL_WARNING, "No route added: %s", refusal->message);
      return 0;
    }

  if (signal_name != nullptr)
    halvix::dbus::name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL, interface_name,
                                  signal_name, nullptr);
  State *state = ensure (plugin);
  auto *route = new Route;
  route->number = take_route_number ();
  route->id = id;
  route->record = record;
  route->path = record->object_path;
  route->interface_name = interface_name;
  route->signal_name = signal_name != nullptr ? signal_name : "";
  route->func = func;
  route->data = user_data;
  route->destroy = destroy;
  /* The method interface's signals come through the proxies' rules, or
   * lean mode's subscription, already. */
  if (g_strcmp0 (interface_name, plugin->interface_name) != 0)
    {
      route->rule = std::string ("interface='") + interface_name + "'";
      if (signal_name != nullptr)
        route->rule += std::string (",member='") + signal_name + "'";
    }
  state->routes[route->path].push_back (route);
  state->route_numbers[route->number] = route;
  // The first route of an appearance subscribes, which takes its hold too; a later one needs only
  // its own. While the name is absent the route just waits in the tables.
  if (state->present && state->subscription == 0)
    subscribe_routes (state);
  else if (state->present)
    take_hold (state, route);
  return route->number;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_remove_route (HalvixPluginDbus *plugin, guint route)
{
  State *state = lookup (plugin);
  if (state == nullptr || route == 0)
    return FALSE;
  const auto found = state->route_numbers.find (route);
  // Numbers missing from this table may belong to a follower's property routes.
  if (found == state->route_numbers.end ())
    return halvix::trees::remove_property_route (plugin, route);
  end_route (state, found->second);
  return TRUE;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_route_when_ready (HalvixPluginDbus *plugin, guint route,
                                     HalvixPluginDbusRouteReadyFunc func, gpointer user_data,
                                     GDestroyNotify destroy)
{
  State *state = plugin != nullptr ? lookup (plugin) : nullptr;
  if (state == nullptr || func == nullptr)
    return FALSE;
  const auto found = state->route_numbers.find (route);
  if (found == state->route_numbers.end ())
    return FALSE;
  Route *r = found->second;
  // A ready function still waiting is replaced uncalled. Its destroy runs once the new one is
  // fully stored, so code called from there finds no stale pointers. On FALSE nothing is stored
  // and @destroy is not run.
  GDestroyNotify old_destroy = std::exchange (r->ready_destroy, destroy);
  gpointer old_data = std::exchange (r->ready_data, user_data);
  r->ready = func;
  if (old_destroy != nullptr)
    old_destroy (old_data);
  ask_ready (state, r);
  return TRUE;
}
