/* The name watch: what an appearance of the service makes (the per-id
 * proxies, then lean mode's subscriptions or the rule check) and what its
 * vanishing, or the next appearance, releases.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"
#include "objects/objects.h"

namespace halvix::dbus {

namespace {

/* A lean proxy is made for the owner's unique name and loads, subscribes
 * and starts nothing: making it sends no message. Its one subscription,
 * to the owner's NameOwnerChanged, adds no rule either: the name watch
 * sees the owner go, and the proxies go with it. */
constexpr auto kLeanProxyFlags = static_cast<GDBusProxyFlags> (
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
    G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START
#if GLIB_CHECK_VERSION(2, 72, 0)
    | G_DBUS_PROXY_FLAGS_NO_MATCH_RULE
#endif
    );

GDBusProxy *
make_proxy (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record,
            const gchar *interface_name, const gchar *lean_owner)
{
  halvix::ErrorPtr error;
  ProxyRules rules;
  if (lean_owner == nullptr)
    rules = hold_proxy_rules (plugin, plugin->connection, record, interface_name);
  GDBusProxy *proxy = g_dbus_proxy_new_sync (
      plugin->connection, lean_owner != nullptr ? kLeanProxyFlags : default_proxy_flags (),
      nullptr, lean_owner != nullptr ? lean_owner : plugin->bus_name, record->object_path,
      interface_name, nullptr, halvix::ErrorOut (error));
  attach_proxy_rules (rules, proxy);
  if (proxy == nullptr)
    g_log (nullptr, G_LOG_LEVEL_WARNING, "Could not setup proxy: %s",
           error != nullptr ? error->message : "unknown error");
  return proxy;
}

struct Appearance {
  HalvixPluginDbus *plugin;
  PluginState      *state;
  const gchar      *lean_owner; /* NULL in the default mode */
};

void
create_proxies (gpointer, gpointer value, gpointer user_data)
{
  const auto *appearance = static_cast<const Appearance *> (user_data);
  HalvixPluginDbus *plugin = appearance->plugin;
  auto *record = static_cast<HalvixPluginDbusConnection *> (value);

  record->method_proxy = make_proxy (plugin, record, plugin->interface_name,
                                     appearance->lean_owner);
  if (record->method_proxy != nullptr && plugin->property_interface_name != nullptr)
    record->property_proxy = make_proxy (plugin, record, plugin->property_interface_name,
                                         appearance->lean_owner);
  PluginState *state = appearance->state;
  if (record->method_proxy != nullptr && appearance->lean_owner == nullptr)
    state->ids.push_back (record->id);
  else if (record->method_proxy != nullptr)
    {
      std::vector<int> &ids = state->ids_by_path[record->object_path];
      if (ids.empty ())
        state->paths.emplace_back (record->object_path);
      ids.push_back (record->id);
    }
}

void
release_proxies (gpointer, gpointer value, gpointer)
{
  auto *record = static_cast<HalvixPluginDbusConnection *> (value);

  release_proxy (&record->method_proxy, record);
  release_proxy (&record->property_proxy, record);
}

/* The bus has the lean rules: a signal the service sends as soon as its
 * name appears reaches a handler connected in service_up. */
void
on_lean_rules_in_place (PluginState *state)
{
  name_check_appeared (state);
  halvix::objects::up (state->plugin);
  halvix_plugin_dbus_service_up (state->plugin);
}

/* The last lean proxy of the appearance is ready. The rules' answers, not
 * a round trip of the proxies' own, tell when the service is up. */
void
on_lean_proxies_made (HalvixPluginDbus *plugin, gpointer)
{
  PluginState *state = ensure_state (plugin);
  subscribe_lean (state, halvix::objects::lookup (plugin)->owner.c_str (),
                  on_lean_rules_in_place);
}

}  // namespace

GDBusProxyFlags
lean_proxy_flags ()
{
  return kLeanProxyFlags;
}

void
on_name_appeared (GDBusConnection *connection, const gchar *, const gchar *name_owner,
                  gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);
  PluginState *state = ensure_state (plugin);

  reconnection_appeared (state, connection);
  release_appearance (state);
  state->appearance++;
  state->connection = G_DBUS_CONNECTION (g_object_ref (connection));
  plugin->connection = connection;
  halvix::dbus::watch_signal_fds (connection);
  halvix::objects::appeared (plugin, connection, name_owner);
  if (state->lean)
    {
      /* All at once, without a private main loop per proxy. */
      halvix::objects::start_batch (halvix::objects::ensure (plugin), nullptr,
                                    on_lean_proxies_made, nullptr);
      return;
    }
  Appearance appearance{plugin, state, nullptr};
  g_hash_table_foreach (plugin->connections, create_proxies, &appearance);
  if (!HALVIX_OWN_PROXY_RULES)
    check_match_rules (state);
  name_check_appeared (state);
  halvix::objects::up (plugin);
  halvix_plugin_dbus_service_up (plugin);
}

void
on_name_vanished (GDBusConnection *connection, const gchar *, gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);
  PluginState *state = ensure_state (plugin);

  if (reconnection_vanished (state, connection))
    end_appearance (state);
}

void
end_appearance (PluginState *state)
{
  HalvixPluginDbus *plugin = state->plugin;
  /* service_down closes the appearance's service_up: an appearance that
   * ends before its service_up ran (lean mode waits for its proxies and
   * rules) reports neither. Only the watch's first report, the name
   * without an owner, has no service_up before it. */
  const halvix::objects::State *objects = halvix::objects::lookup (plugin);
  const bool news = state->appearance == 0 || (objects != nullptr && objects->present);
  halvix::objects::vanished (plugin);
  release_appearance (state);
  state->appearance++;
  g_hash_table_foreach (plugin->connections, release_proxies, nullptr);
  if (news)
    halvix_plugin_dbus_service_down (plugin);
}

guint
watch_name_on (HalvixPluginDbus *plugin, GDBusConnection *connection)
{
  return g_bus_watch_name_on_connection (connection, plugin->bus_name,
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                         on_name_vanished, plugin, nullptr);
}

/* Ends what the appearance holds beside the proxies. */
void
release_appearance (PluginState *state)
{
  if (state->cancellable != nullptr)
    {
      g_cancellable_cancel (state->cancellable);
      g_clear_object (&state->cancellable);
    }
  for (guint *subscription : {&state->subscription, &state->properties_subscription})
    {
      if (*subscription != 0)
        g_dbus_connection_signal_unsubscribe (state->connection, *subscription);
      *subscription = 0;
    }
  for (std::string *rule : {&state->lean_rule, &state->properties_rule, &state->probe_rule})
    {
      if (!rule->empty ())
        bus_match_call (state->connection, "RemoveMatch", *rule, nullptr, nullptr, nullptr);
      rule->clear ();
    }
  state->paths.clear ();
  state->ids_by_path.clear ();
  state->ids.clear ();
  g_clear_object (&state->connection);
}

}  // namespace halvix::dbus
