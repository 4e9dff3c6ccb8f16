/* Lean mode's two subscriptions for the owner's unique name: signals and
 * PropertiesChanged delivered on the method proxies as a default proxy's
 * would be, with the bus's answers to their rules checked.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

namespace halvix::dbus {

namespace {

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

/* Both lean rules are asked for at once; one report covers both, and the
 * second answer lets the appearance go on. */
struct LeanCheck {
  RuleCheck check;
  guint     answers = 0;
  void    (*in_place) (PluginState *);
  std::string first_rule;
  std::vector<std::pair<std::string, std::vector<int>>> lost;
  LeanCheck (PluginState *s, void (*ready) (PluginState *)) : check (s), in_place (ready) {}
};

/* Every id on a path with proxies: a lean rule serves them all. */
std::vector<int>
every_id (const PluginState &state)
{
  std::vector<int> ids;
  for (const auto &entry : state.ids_by_path)
    ids.insert (ids.end (), entry.second.begin (), entry.second.end ());
  return ids;
}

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
      LeanCheck &lean = *answer->check;
      const bool properties = answer->rule == &PluginState::properties_rule;
      if (lean.first_rule.empty ())
        lean.first_rule = check.state->*answer->rule;
      (check.state->*answer->rule).clear ();
      record_reason (check, error.get ());
      check.refused++;
      lean.lost.emplace_back (std::string (properties ? "no property changes of " : "no signals of ") +
                                  check.state->plugin->interface_name,
                              every_id (*check.state));
    }
  if (++answer->check->answers != 2 || !check.current ())
    return;  /* a vanishing or a later appearance cancelled the calls */
  if (check.refused > 0)
    warn_refused_rules (check.state->plugin->bus_name, check.reason, check.refused,
                        answer->check->first_rule, answer->check->lost);
  if (check.current ())
    answer->check->in_place (check.state);
}

}  // namespace

void
subscribe_lean (PluginState *state, const gchar *owner, void (*in_place) (PluginState *))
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
  const auto check = std::make_shared<LeanCheck> (state, in_place);
  for (std::string PluginState::*rule : {&PluginState::properties_rule, &PluginState::lean_rule})
    bus_match_call (state->connection, "AddMatch", state->*rule, state->cancellable,
                    on_lean_rule_added, new LeanAnswer{check, rule});
}

}  // namespace halvix::dbus
