/* Signal routes: any interface's signals on a record's path, from the
 * watched name's owner, to functions of the plugin's. One subscription
 * for the whole plugin carries them all and routes by path, so a route
 * costs no subscription and no match rule per object.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/objects.h"

#include <algorithm>
#include <memory>

namespace halvix::objects {

struct Route {
  gint                              refs = 1;  /* the tables', and each delivery's */
  bool                              alive = true;
  guint                             number = 0;
  int                               id = 0;
  const HalvixPluginDbusConnection *record = nullptr;
  std::string                       path;
  std::string                       interface_name;
  std::string                       signal_name;  /* empty: every signal */
  std::string                       rule;         /* without the sender; empty: none */
  HalvixPluginDbusRouteFunc         func = nullptr;
  gpointer                          data = nullptr;
  GDestroyNotify                    destroy = nullptr;
};

namespace {

void
route_unref (Route *route)
{
  if (--route->refs == 0)
    delete route;
}

std::string
full_rule (const State *state, const std::string &rule)
{
  return "type='signal',sender='" + state->owner + "'," + rule;
}

/* A refused rule (the bus's per-connection limit) would leave its routes
 * silent, so AddMatch asks for the answer and a refusal is logged. */
struct Added {
  State      *state;
  std::string rule;
};

void
on_rule_added (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Added> added (static_cast<Added *> (data));
  halvix::ErrorPtr error;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                   halvix::ErrorOut (error));
  if (reply != nullptr)
    g_variant_unref (reply);
  else if (added->state->plugin != nullptr && g_dbus_error_is_remote_error (error.get ()))
    {
      gchar *remote = g_dbus_error_get_remote_error (error.get ());
      g_log (nullptr, G_LOG_LEVEL_WARNING,
             "The bus refused a match rule for %s: routes on %s will hear nothing (%s)",
             added->state->plugin->bus_name, added->rule.c_str (), remote);
      g_free (remote);
    }
  unref (added->state);
}

void
match_call (State *state, const char *method, const std::string &rule)
{
  if (g_dbus_connection_is_closed (state->connection))
    return;
  const bool add = g_strcmp0 (method, "AddMatch") == 0;
  g_dbus_connection_call (state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", method,
                          g_variant_new ("(s)", full_rule (state, rule).c_str ()), nullptr,
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, add ? on_rule_added : nullptr,
                          add ? new Added{ref (state), rule} : nullptr);
}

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
  for (std::size_t i = 0; i < n; i++)
    held[i]->refs++;
  ref (state);
  for (std::size_t i = 0; i < n; i++)
    {
      Route *route = held[i];
      if (state->plugin == nullptr || !state->present)
        break;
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

void
subscribe (State *state)
{
  state->subscription = g_dbus_connection_signal_subscribe (
      state->connection, state->owner.c_str (), nullptr, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_signal, ref (state), unref);
}

void
end_route (State *state, Route *route)
{
  route->alive = false;
  std::vector<Route *> &on_path = state->routes[route->path];
  on_path.erase (std::find (on_path.begin (), on_path.end (), route));
  if (on_path.empty ())
    state->routes.erase (route->path);
  state->route_numbers.erase (route->number);
  if (!route->rule.empty () && --state->rules[route->rule] == 0)
    {
      state->rules.erase (route->rule);
      if (state->subscription != 0)
        match_call (state, "RemoveMatch", route->rule);
    }
  if (state->route_numbers.empty () && state->subscription != 0)
    {
      g_dbus_connection_signal_unsubscribe (state->connection, state->subscription);
      state->subscription = 0;
    }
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
  for (const auto &rule : state->rules)
    match_call (state, "AddMatch", rule.first);
}

void
unsubscribe_routes (State *state)
{
  if (state->subscription == 0)
    return;
  g_dbus_connection_signal_unsubscribe (state->connection, state->subscription);
  state->subscription = 0;
  for (const auto &rule : state->rules)
    match_call (state, "RemoveMatch", rule.first);
}

void
end_routes_of (State *state, const HalvixPluginDbusConnection *record)
{
  const auto found = state->routes.find (record->object_path);
  if (found == state->routes.end ())
    return;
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

}  // namespace halvix::objects

using namespace halvix::objects;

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

  if (signal_name != nullptr)
    halvix::dbus::name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL, interface_name,
                                  signal_name, nullptr);
  /* Numbers are unique in the process, so another plugin's is refused. */
  static gint last_number = 0;
  State *state = ensure (plugin);
  auto *route = new Route;
  route->number = static_cast<guint> (g_atomic_int_add (&last_number, 1)) + 1;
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
  const bool new_rule = !route->rule.empty () && state->rules[route->rule]++ == 0;
  if (state->present && state->subscription == 0)
    subscribe_routes (state);
  else if (state->present && new_rule)
    match_call (state, "AddMatch", route->rule);
  return route->number;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_remove_route (HalvixPluginDbus *plugin, guint route)
{
  State *state = lookup (plugin);
  if (state == nullptr || route == 0)
    return FALSE;
  const auto found = state->route_numbers.find (route);
  if (found == state->route_numbers.end ())
    return FALSE;
  end_route (state, found->second);
  return TRUE;
}
