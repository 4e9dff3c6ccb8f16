/* The D-Bus service plugin: the name watch, per-id proxies, the signal
 * filter, method calls and property reads.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "halvix-private.h"
#include "objects.h"
#include "object-follower.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

HalvixPluginDbusConnection *
lookup_connection (const HalvixPluginDbus *plugin, int id)
{
  return static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
}

/* ---- State kept beside the record --------------------------------------- */

/* The public record has no room for the lean flag or for what one
 * appearance holds, so that lives in a GLib dataset keyed by the record's
 * address. Callbacks in flight hold references; once the record lets go,
 * plugin is NULL and they do nothing. */
struct PluginState {
  gint              refs = 1;
  HalvixPluginDbus *plugin = nullptr;
  bool              lean = false;

  /* The current appearance. */
  guint             appearance = 0;  /* bumped by each appearance and vanishing */
  GDBusConnection  *connection = nullptr;
  /* Lean mode, for routing: paths with proxies, in the order of their
   * first proxy, and the ids on each in the order their proxies were made.
   * Default mode, for the rule check only: the ids with proxies, in that
   * order (a path's table costs far more than an int per id). */
  std::vector<std::string>                          paths;
  std::unordered_map<std::string, std::vector<int>> ids_by_path;
  std::vector<int>                                  ids;
  guint             subscription = 0;
  guint             properties_subscription = 0;
  std::string       lean_rule;       /* the lean subscriptions' rules, while the bus may hold them */
  std::string       properties_rule;
  std::string       probe_rule;      /* the rule check's, while the bus may hold it */
  GCancellable     *cancellable = nullptr;
};

GQuark
state_quark ()
{
  static const GQuark quark = g_quark_from_static_string ("halvix-plugin-dbus-state");
  return quark;
}

PluginState *
state_ref (PluginState *state)
{
  g_atomic_int_inc (&state->refs);
  return state;
}

void
state_unref (gpointer data)
{
  auto *state = static_cast<PluginState *> (data);
  if (g_atomic_int_dec_and_test (&state->refs))
    delete state;
}

PluginState *
lookup_state (HalvixPluginDbus *plugin)
{
  return static_cast<PluginState *> (g_dataset_id_get_data (plugin, state_quark ()));
}

PluginState *
ensure_state (HalvixPluginDbus *plugin)
{
  PluginState *state = lookup_state (plugin);
  if (state == nullptr)
    {
      state = new PluginState;
      state->plugin = plugin;
      g_dataset_id_set_data_full (plugin, state_quark (), state, state_unref);
    }
  return state;
}

void release_appearance (PluginState *state);

/* Takes the state off the record: nothing of it runs for the record again. */
void
detach_state (HalvixPluginDbus *plugin)
{
  auto *state = static_cast<PluginState *> (
      g_dataset_id_remove_no_notify (plugin, state_quark ()));
  if (state == nullptr)
    return;
  release_appearance (state);
  state->plugin = nullptr;
  state_unref (state);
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

/* ---- The name watch ----------------------------------------------------- */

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
make_proxy (const HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record,
            const gchar *interface_name, const gchar *lean_owner)
{
  halvix::ErrorPtr error;
  GDBusProxy *proxy = g_dbus_proxy_new_sync (
      plugin->connection, lean_owner != nullptr ? kLeanProxyFlags : G_DBUS_PROXY_FLAGS_NONE,
      nullptr, lean_owner != nullptr ? lean_owner : plugin->bus_name, record->object_path,
      interface_name, nullptr, halvix::ErrorOut (error));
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

void subscribe_lean (PluginState *state, const gchar *owner);
void check_match_rules (PluginState *state);

/* The last lean proxy of the appearance is ready. */
void
on_lean_proxies_made (HalvixPluginDbus *plugin)
{
  subscribe_lean (ensure_state (plugin), halvix::objects::lookup (plugin)->owner.c_str ());
  halvix::objects::up (plugin);
  halvix_plugin_dbus_service_up (plugin);
}

void
on_name_appeared (GDBusConnection *connection, const gchar *, const gchar *name_owner,
                  gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);
  PluginState *state = ensure_state (plugin);

  release_appearance (state);
  state->appearance++;
  state->connection = G_DBUS_CONNECTION (g_object_ref (connection));
  plugin->connection = connection;
  halvix::objects::appeared (plugin, connection, name_owner);
  if (state->lean)
    {
      /* All at once, without a private main loop per proxy. */
      halvix::objects::start_batch (halvix::objects::ensure (plugin), on_lean_proxies_made);
      return;
    }
  Appearance appearance{plugin, state, nullptr};
  g_hash_table_foreach (plugin->connections, create_proxies, &appearance);
  check_match_rules (state);
  halvix::objects::up (plugin);
  halvix_plugin_dbus_service_up (plugin);
}

void
on_name_vanished (GDBusConnection *, const gchar *, gpointer user_data)
{
  auto *plugin = static_cast<HalvixPluginDbus *> (user_data);
  PluginState *state = ensure_state (plugin);

  halvix::objects::vanished (plugin);
  release_appearance (state);
  state->appearance++;
  g_hash_table_foreach (plugin->connections, release_proxies, nullptr);
  halvix_plugin_dbus_service_down (plugin);
}

/* GIO refuses invalid names by a critical and a NULL result without an
 * error, so they are refused here, before anything is stored. */
gboolean
registration_is_valid (const HalvixPluginDbus *plugin, const gchar *bus_name,
                       const gchar *object_path, const gchar *interface_name,
                       const gchar *property_interface_name)
{
  if (object_path == nullptr || !g_variant_is_object_path (object_path))
    return FALSE;
  if (plugin->bus_name != nullptr)
    return TRUE;  /* the names are fixed already; this call's are ignored */
  return bus_name != nullptr && g_dbus_is_name (bus_name) && interface_name != nullptr &&
         g_dbus_is_interface_name (interface_name) &&
         (property_interface_name == nullptr ||
          g_dbus_is_interface_name (property_interface_name));
}

/* ---- Signals ------------------------------------------------------------ */

void
on_proxy_signal (GDBusProxy *, const gchar *, const gchar *signal_name, GVariant *parameters,
                 gpointer user_data)
{
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (user_data);

  if (g_strcmp0 (signal_name, record->plugin->signal_name) != 0)
    return;
  halvix_plugin_dbus_signal_received (record->plugin, record->id, parameters);
}

gboolean
default_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name, gpointer)
{
  HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return FALSE;

  /* One filter for the whole plugin: the last setup wins for every id. */
  g_free (plugin->signal_name);
  plugin->signal_name = g_strdup (signal_name);

  if (record->method_proxy != nullptr)
    g_signal_connect_data (record->method_proxy, "g-signal", G_CALLBACK (on_proxy_signal),
                           record, nullptr, static_cast<GConnectFlags> (0));
  return TRUE;
}

/* ---- Lean mode's two subscriptions -------------------------------------- */

/* What a default proxy's delivery does, for each record on @object_path in
 * the order their proxies were made: @emit on its method proxy, so every
 * handler connected there runs as it would. A handler may free records,
 * the whole plugin or end the appearance. */
template <class Emit>
void
for_each_method_proxy (PluginState *state, const gchar *object_path, const Emit &emit)
{
  state_ref (state);
  const auto found = state->ids_by_path.find (object_path);
  if (found != state->ids_by_path.end ())
    {
      const guint appearance = state->appearance;
      const std::vector<int> ids = found->second;
      for (const int id : ids)
        {
          if (state->plugin == nullptr || state->appearance != appearance)
            break;
          const HalvixPluginDbusConnection *record = lookup_connection (state->plugin, id);
          if (record == nullptr || record->method_proxy == nullptr)
            continue;  /* replaced since the appearance */
          auto *proxy = static_cast<GDBusProxy *> (g_object_ref (record->method_proxy));
          emit (proxy);
          g_object_unref (proxy);
        }
    }
  state_unref (state);
}

void
on_lean_signal (GDBusConnection *, const gchar *sender, const gchar *object_path, const gchar *,
                const gchar *signal_name, GVariant *parameters, gpointer user_data)
{
  /* Detailed since GLib 2.72, as GIO emits it: "g-signal::<name>". */
  static const guint signal_id = g_signal_lookup ("g-signal", G_TYPE_DBUS_PROXY);
  static const bool detailed = [] {
    GSignalQuery query;
    g_signal_query (signal_id, &query);
    return (query.signal_flags & G_SIGNAL_DETAILED) != 0;
  }();
  const GQuark detail = detailed ? g_quark_try_string (signal_name) : 0;
  for_each_method_proxy (static_cast<PluginState *> (user_data), object_path,
                         [&] (GDBusProxy *proxy) {
                           g_signal_emit (proxy, signal_id, detail, sender, signal_name,
                                          parameters);
                         });
}

/* The method interface's PropertiesChanged (arg0 matched by GIO), handed
 * on as a default proxy does: "g-properties-changed" with the changed
 * values and the invalidated names. The cache stays empty. A message of
 * another shape is dropped (GIO would warn). */
void
on_lean_properties_changed (GDBusConnection *, const gchar *, const gchar *object_path,
                            const gchar *, const gchar *, GVariant *parameters,
                            gpointer user_data)
{
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sa{sv}as)")))
    return;
  static const guint signal_id = g_signal_lookup ("g-properties-changed", G_TYPE_DBUS_PROXY);
  GVariant *changed = nullptr;
  const gchar **invalidated = nullptr;
  g_variant_get (parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
  for_each_method_proxy (static_cast<PluginState *> (user_data), object_path,
                         [&] (GDBusProxy *proxy) {
                           g_signal_emit (proxy, signal_id, 0, changed, invalidated);
                         });
  g_variant_unref (changed);
  g_free (invalidated);
}

std::string
signal_rule (const gchar *sender, const gchar *interface_name, const gchar *object_path)
{
  std::string rule = std::string ("type='signal',sender='") + sender + "',interface='" +
                     interface_name + "'";
  if (object_path != nullptr)
    rule += std::string (",path='") + object_path + "'";
  return rule;
}

std::string
properties_changed_rule (const gchar *sender, const gchar *interface_name)
{
  return std::string ("type='signal',sender='") + sender +
         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" +
         interface_name + "'";
}

/* A call to the bus about a match rule; without @callback no reply is
 * asked for. */
void
bus_match_call (GDBusConnection *connection, const char *method, const std::string &rule,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer data)
{
  g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", method, g_variant_new ("(s)", rule.c_str ()),
                          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback, data);
}

/* ---- Match rules the bus refused ---------------------------------------- */

/* GIO sends AddMatch without asking for a reply, so a refusal (the bus's
 * per-connection limit) is lost. The check asks for one reply after the
 * appearance's rules, asynchronously, and warns once when signals of some
 * paths cannot arrive. */
struct RuleCheck {
  PluginState             *state;
  guint                    appearance;
  std::vector<std::string> paths;  /* default mode: latest first */
  std::size_t              next = 0;
  guint                    refused = 0;
  std::string              reason;  /* the bus's error name */

  explicit RuleCheck (PluginState *s) : state (state_ref (s)), appearance (s->appearance) {}
  ~RuleCheck () { state_unref (state); }
  RuleCheck (const RuleCheck &) = delete;
  RuleCheck &operator= (const RuleCheck &) = delete;

  bool current () const { return state->plugin != nullptr && state->appearance == appearance; }
};

/* A rule that matches no message, added and removed again to learn whether
 * the bus still takes rules after the proxies' ones. Each is unique in the
 * process, so that removing one blindly never removes another's. */
std::string
probe_rule ()
{
  static gint serial = 0;
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='HalvixMatchRuleProbe',arg0='" +
         std::to_string (static_cast<unsigned> (getpid ())) + "." +
         std::to_string (static_cast<unsigned> (g_atomic_int_add (&serial, 1))) + "'";
}

/* The reply, or NULL with @error set to the bus's answer. NULL without an
 * error when the appearance is over or the bus did not answer. */
GVariant *
finish_bus_call (GObject *source, GAsyncResult *result, const RuleCheck &check, GError **error)
{
  halvix::ErrorPtr local;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                   halvix::ErrorOut (local));
  if (!check.current ())
    {
      if (reply != nullptr)
        g_variant_unref (reply);
      return nullptr;
    }
  if (reply == nullptr && g_dbus_error_is_remote_error (local.get ()))
    g_propagate_error (error, local.release ());
  return reply;
}

void
record_reason (RuleCheck &check, const GError *error)
{
  gchar *remote = g_dbus_error_get_remote_error (error);
  check.reason = remote != nullptr ? remote : error->message;
  g_free (remote);
}

void
report_refused (RuleCheck &check, const GError *error)
{
  if (error != nullptr)
    record_reason (check, error);
  if (check.refused == 0)
    return;
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "The bus refused match rules for %s: no signals will arrive from %u of its object paths (%s)",
         check.state->plugin->bus_name, check.refused, check.reason.c_str ());
}

/* Both lean rules are asked for at once; one report covers both. */
struct LeanCheck {
  RuleCheck check;
  guint     answers = 0;
  explicit LeanCheck (PluginState *s) : check (s) {}
};

struct LeanAnswer {
  std::shared_ptr<LeanCheck> check;
  std::string PluginState::*rule;
};

void
on_lean_rule_added (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<LeanAnswer> answer (static_cast<LeanAnswer *> (data));
  RuleCheck &check = answer->check->check;
  halvix::ErrorPtr error;
  GVariant *reply = finish_bus_call (source, result, check, halvix::ErrorOut (error));
  if (reply != nullptr)
    g_variant_unref (reply);
  if (error != nullptr)
    {
      /* Every path's signals, or property changes, come through the rule. */
      (check.state->*answer->rule).clear ();
      record_reason (check, error.get ());
      check.refused = static_cast<guint> (check.state->paths.size ());
    }
  if (++answer->check->answers == 2 && check.current ())
    report_refused (check, nullptr);
}

void
subscribe_lean (PluginState *state, const gchar *owner)
{
  const HalvixPluginDbus *plugin = state->plugin;
  /* GIO checks the sender of each signal against the unique name (and
   * arg0) itself; the rules are added here, so that the bus's answers are
   * seen. The property rule goes first, as a default proxy's does: when
   * the bus runs out of room, signals are lost before property changes. */
  state->properties_subscription = g_dbus_connection_signal_subscribe (
      state->connection, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      nullptr, plugin->interface_name, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
      on_lean_properties_changed, state_ref (state), state_unref);
  state->subscription = g_dbus_connection_signal_subscribe (
      state->connection, owner, plugin->interface_name, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_lean_signal, state_ref (state), state_unref);
  state->properties_rule = properties_changed_rule (owner, plugin->interface_name);
  state->lean_rule = signal_rule (owner, plugin->interface_name, nullptr);
  state->cancellable = g_cancellable_new ();
  const auto check = std::make_shared<LeanCheck> (state);
  for (std::string PluginState::*rule : {&PluginState::properties_rule, &PluginState::lean_rule})
    bus_match_call (state->connection, "AddMatch", state->*rule, state->cancellable,
                    on_lean_rule_added, new LeanAnswer{check, rule});
}

void check_next_path (std::unique_ptr<RuleCheck> check);

/* The paths whose default proxies asked for rules at this appearance, the
 * latest first: a path's rule was sent with its first proxy. Records
 * replaced since then took their rules with them and are left out. */
std::vector<std::string>
paths_latest_first (const PluginState &state)
{
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;
  for (const int id : state.ids)
    {
      const HalvixPluginDbusConnection *record = lookup_connection (state.plugin, id);
      if (record != nullptr && record->method_proxy != nullptr &&
          seen.insert (record->object_path).second)
        paths.emplace_back (record->object_path);
    }
  std::reverse (paths.begin (), paths.end ());
  return paths;
}

/* A path's signal rule, as its default method proxy asked for it, is still
 * on the bus when RemoveMatch finds it; it is put back at once. Refused
 * rules are the latest ones, so the walk stops at the first one found. */
void
on_path_rule_removed (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<RuleCheck> check (static_cast<RuleCheck *> (data));
  halvix::ErrorPtr error;
  GVariant *reply = finish_bus_call (source, result, *check, halvix::ErrorOut (error));
  if (reply != nullptr)
    {
      g_variant_unref (reply);
      const HalvixPluginDbus *plugin = check->state->plugin;
      bus_match_call (check->state->connection, "AddMatch",
                      signal_rule (plugin->bus_name, plugin->interface_name,
                                   check->paths[check->next].c_str ()),
                      nullptr, nullptr, nullptr);
      report_refused (*check, nullptr);
      return;
    }
  if (!g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_MATCH_RULE_NOT_FOUND))
    return;  /* the appearance is over, or the bus will not tell */
  check->refused++;
  check->next++;
  check_next_path (std::move (check));
}

void
check_next_path (std::unique_ptr<RuleCheck> check)
{
  if (check->next == check->paths.size ())
    {
      report_refused (*check, nullptr);
      return;
    }
  const PluginState *state = check->state;
  const std::string rule = signal_rule (state->plugin->bus_name, state->plugin->interface_name,
                                        check->paths[check->next].c_str ());
  bus_match_call (state->connection, "RemoveMatch", rule, state->cancellable,
                  on_path_rule_removed, check.release ());
}

void
on_probe_added (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<RuleCheck> check (static_cast<RuleCheck *> (data));
  halvix::ErrorPtr error;
  GVariant *reply = finish_bus_call (source, result, *check, halvix::ErrorOut (error));
  const bool taken = reply != nullptr;
  if (reply != nullptr)
    g_variant_unref (reply);
  if (!check->current ())
    return;  /* the appearance's end removed the probe */
  const std::string probe = std::move (check->state->probe_rule);
  check->state->probe_rule.clear ();
  if (taken)
    {
      bus_match_call (check->state->connection, "RemoveMatch", probe, nullptr, nullptr, nullptr);
      return;
    }
  if (error == nullptr)
    return;  /* no answer from the bus */
  report_refused (*check, error.get ());  /* records the reason; nothing counted yet */
  check->paths = paths_latest_first (*check->state);
  check_next_path (std::move (check));
}

void
check_match_rules (PluginState *state)
{
  state->cancellable = g_cancellable_new ();
  state->probe_rule = probe_rule ();
  bus_match_call (state->connection, "AddMatch", state->probe_rule, state->cancellable,
                  on_probe_added, new RuleCheck (state));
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

/* ---- Calls -------------------------------------------------------------- */

/* A refused call still consumes a floating @parameters, as GIO would. */
G_GNUC_PRINTF (4, 5) GVariant *
refuse_call (GVariant *parameters, GError **error, GIOErrorEnum code, const char *format, ...)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  va_list args;
  va_start (args, format);
  g_propagate_error (error, g_error_new_valist (G_IO_ERROR, code, format, args));
  va_end (args);
  return nullptr;
}

/* GIO answers a bad method name or non-tuple parameters with a critical and
 * no error, so they are refused here, right before the call. */
GVariant *
call_proxy (GDBusProxy *proxy, const gchar *method_name, GVariant *parameters, GError **error)
{
  if (method_name == nullptr || !g_dbus_is_member_name (method_name))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "Not a D-Bus method name: %s", method_name ? method_name : "(null)");
  if (parameters != nullptr && !g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "The parameters of a call must be a tuple");
  return g_dbus_proxy_call_sync (proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, error);
}

}  // namespace

/* ---- For live registration ---------------------------------------------- */

GDBusProxyFlags
halvix::dbus::lean_proxy_flags ()
{
  return kLeanProxyFlags;
}

bool
halvix::dbus::is_lean (HalvixPluginDbus *plugin)
{
  const PluginState *state = lookup_state (plugin);
  return state != nullptr && state->lean;
}

void
halvix::dbus::follow (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record)
{
  PluginState *state = ensure_state (plugin);
  if (!state->lean)
    {
      state->ids.push_back (record->id);
      return;
    }
  std::vector<int> &ids = state->ids_by_path[record->object_path];
  if (ids.empty ())
    state->paths.emplace_back (record->object_path);
  ids.push_back (record->id);
}

/* A record that goes takes its place in lean mode's routing with it, so
 * that one registered again on the path is routed once. */
void
halvix::dbus::forget (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record)
{
  PluginState *state = lookup_state (plugin);
  if (state == nullptr || !state->lean || record->method_proxy == nullptr)
    return;
  const auto found = state->ids_by_path.find (record->object_path);
  if (found == state->ids_by_path.end ())
    return;
  std::vector<int> &ids = found->second;
  ids.erase (std::remove (ids.begin (), ids.end (), record->id), ids.end ());
  if (ids.empty ())
    state->ids_by_path.erase (found);
}

/* ---- Lifecycle ---------------------------------------------------------- */

HALVIX_EXPORT void
halvix_plugin_dbus_init (HalvixPluginDbus *plugin, gconstpointer producer_ref)
{
  /* Left by a record at this address that was never deinit'd. */
  detach_state (plugin);
  halvix::trees::deinit (plugin, false);
  halvix::objects::deinit (plugin);
  plugin->setup_signal = default_setup_signal;
  halvix_plugin_init (&plugin->parent, producer_ref);
  plugin->bus_name = nullptr;
  plugin->interface_name = nullptr;
  plugin->property_interface_name = nullptr;
  plugin->signal_name = nullptr;
  plugin->watcher_id = 0;
  plugin->connections = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr,
                                               connection_free);
  plugin->service_up = nullptr;
  plugin->service_down = nullptr;
}

HALVIX_EXPORT HalvixPluginDbus *
halvix_plugin_dbus_new (gconstpointer producer_ref)
{
  auto *plugin = g_new0 (HalvixPluginDbus, 1);
  halvix_plugin_dbus_init (plugin, producer_ref);
  return plugin;
}

HALVIX_EXPORT void
halvix_plugin_dbus_deinit (HalvixPluginDbus *plugin)
{
  /* The undeclare slot runs while the watch and the proxies are in place. */
  halvix_plugin_deinit (&plugin->parent);

  g_clear_pointer (&plugin->bus_name, g_free);
  if (plugin->watcher_id != 0)
    g_bus_unwatch_name (plugin->watcher_id);
  detach_state (plugin);
  halvix::trees::deinit (plugin, true);
  halvix::objects::deinit (plugin);
  g_clear_pointer (&plugin->connections, g_hash_table_destroy);
  g_clear_pointer (&plugin->interface_name, g_free);
  g_clear_pointer (&plugin->property_interface_name, g_free);
  g_clear_pointer (&plugin->signal_name, g_free);
  plugin->setup_signal = nullptr;
  plugin->service_up = nullptr;
  plugin->service_down = nullptr;
}

HALVIX_EXPORT void
halvix_plugin_dbus_destroy (HalvixPluginDbus *plugin)
{
  halvix_plugin_dbus_deinit (plugin);
  g_free (plugin);
}

/* ---- Registration and the watch's dispatchers --------------------------- */

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_connection (HalvixPluginDbus *plugin, int id, const gchar *bus_name,
                                     const gchar *object_path, const gchar *interface_name,
                                     const gchar *property_interface_name)
{
  if (!registration_is_valid (plugin, bus_name, object_path, interface_name,
                              property_interface_name) ||
      halvix::trees::refuses_id (plugin, id))
    return FALSE;

  auto *record = g_new0 (HalvixPluginDbusConnection, 1);
  record->plugin = plugin;
  record->object_path = g_strdup (object_path);
  record->id = id;
  /* Replacing a record frees the earlier one, proxies included, at once. */
  g_hash_table_insert (plugin->connections, GINT_TO_POINTER (id), record);

  if (plugin->bus_name != nullptr)
    {
      halvix::objects::registered (plugin, record);
      return TRUE;
    }

  plugin->bus_name = g_strdup (bus_name);
  plugin->interface_name = g_strdup (interface_name);
  plugin->property_interface_name = g_strdup (property_interface_name);
  plugin->watcher_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, plugin->bus_name,
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                         on_name_vanished, plugin, nullptr);
  return TRUE;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_set_lean (HalvixPluginDbus *plugin, gboolean lean)
{
  if (plugin->bus_name != nullptr)
    return FALSE;
  ensure_state (plugin)->lean = lean != FALSE;
  return TRUE;
}

HALVIX_EXPORT void
halvix_plugin_dbus_service_up (HalvixPluginDbus *plugin)
{
  if (const auto slot = plugin->service_up)
    slot (plugin);
}

HALVIX_EXPORT void
halvix_plugin_dbus_service_down (HalvixPluginDbus *plugin)
{
  if (const auto slot = plugin->service_down)
    slot (plugin);
}

/* ---- Signals and calls --------------------------------------------------- */

HALVIX_EXPORT gboolean
halvix_plugin_dbus_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name,
                                 gpointer data)
{
  const auto slot = plugin->setup_signal;
  return slot != nullptr ? slot (plugin, id, signal_name, data) : FALSE;
}

HALVIX_EXPORT void
halvix_plugin_dbus_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  if (const auto slot = plugin->signal_received)
    slot (plugin, id, parameters);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                GVariant *parameters, GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (record->method_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No method proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  return call_proxy (record->method_proxy, method_name, parameters, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_get_property (HalvixPluginDbus *plugin, int id, GVariant *parameters,
                                 GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (plugin->property_interface_name == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_SUPPORTED,
                        "No property interface is set, so id %d has no property proxy", id);
  if (record->property_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No property proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  return call_proxy (record->property_proxy, "Get", parameters, error);
}
