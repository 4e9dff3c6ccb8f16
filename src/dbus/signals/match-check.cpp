/* The check that warns when the bus refused the match rules of default
 * proxies, and the answers to rule calls that lean mode checks too.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace halvix::dbus {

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

namespace {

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

}  // namespace

void
check_match_rules (PluginState *state)
{
  state->cancellable = g_cancellable_new ();
  state->probe_rule = probe_rule ();
  bus_match_call (state->connection, "AddMatch", state->probe_rule, state->cancellable,
                  on_probe_added, new RuleCheck (state));
}

}  // namespace halvix::dbus
