/* Match rules the library adds itself, with the bus's answer, in place of
 * those GIO would add without asking for one: the default proxies' and a
 * tree follower's. Identical rules on one connection go to the bus once
 * and are counted; a refusal is reported, with the ids it leaves without
 * signals or property changes, in one warning for the answers that came
 * in together.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

#include <algorithm>
#include <map>
#include <utility>

namespace halvix::dbus {

/* The refusals seen since the plugin's last report. */
struct RefusedRules {
  std::string                             reason;
  std::string                             first_rule;
  guint                                   count = 0;
  std::map<std::string, std::vector<int>> lost;  /* what, and the ids (-1: none) */
};

struct RuleHold {
  GDBusConnection *connection;
  std::string      rule;
};

namespace {

/* A plugin waiting for a rule's answer, for one id and what it would lose. */
struct Waiter {
  PluginState *state;
  guint        appearance;
  int          id;
  std::string  loss;
};

struct Entry {
  guint               users = 0;
  guint64             asking = 0;      /* the AddMatch in flight, or 0 */
  bool                held = false;    /* the bus took it */
  std::vector<Waiter> waiters;
};

/* Shared by every plugin of the process, on any thread. An entry holds a
 * reference on its connection. */
using Key = std::pair<GDBusConnection *, std::string>;
G_LOCK_DEFINE_STATIC (holds);

std::map<Key, Entry> &
entries ()
{
  static std::map<Key, Entry> table;
  return table;
}

struct Ask {
  GDBusConnection *connection;
  std::string      rule;
  guint64          serial;
};

guint64 last_serial = 0;  /* under the lock */

std::string
id_ranges (std::vector<int> ids)
{
  std::sort (ids.begin (), ids.end ());
  ids.erase (std::unique (ids.begin (), ids.end ()), ids.end ());
  std::string text = ids.size () == 1 ? "id " : "ids ";
  for (std::size_t i = 0; i < ids.size ();)
    {
      std::size_t j = i;
      while (j + 1 < ids.size () && ids[j + 1] == ids[j] + 1)
        j++;
      if (i > 0)
        text += ", ";
      text += std::to_string (ids[i]);
      if (j > i)
        text += "-" + std::to_string (ids[j]);
      i = j + 1;
    }
  return text;
}

void
report (PluginState *state)
{
  std::shared_ptr<RefusedRules> refused = std::move (state->refused_rules);
  if (refused == nullptr || state->plugin == nullptr)
    return;
  std::string losses;
  for (auto &[loss, ids] : refused->lost)
    {
      ids.erase (std::remove (ids.begin (), ids.end (), -1), ids.end ());
      if (!losses.empty ())
        losses += "; ";
      losses += loss + " will not arrive";
      if (!ids.empty ())
        losses += " for " + id_ranges (ids);
    }
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "The bus refused %u match rule%s for %s (%s): %s; the first refused: %s",
         refused->count, refused->count == 1 ? "" : "s", state->plugin->bus_name,
         refused->reason.c_str (), losses.c_str (), refused->first_rule.c_str ());
}

/* One waiter's answer: NULL @reason when the rule was taken or the bus
 * gave no answer. The report goes out with the plugin's last answer. */
void
answered (const Waiter &waiter, const gchar *reason, const std::string &rule)
{
  PluginState *state = waiter.state;
  if (reason != nullptr && state->plugin != nullptr && state->appearance == waiter.appearance)
    {
      if (state->refused_rules == nullptr)
        {
          state->refused_rules = std::make_shared<RefusedRules> ();
          state->refused_rules->reason = reason;
          state->refused_rules->first_rule = rule;
        }
      state->refused_rules->count++;
      state->refused_rules->lost[waiter.loss].push_back (waiter.id);
    }
  if (--state->rule_answers == 0)
    report (state);
  state_unref (state);
}

void
on_answer (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Ask> ask (static_cast<Ask *> (data));
  halvix::ErrorPtr error;
  GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                   halvix::ErrorOut (error));
  const bool taken = reply != nullptr;
  if (reply != nullptr)
    g_variant_unref (reply);
  gchar *reason = !taken && g_dbus_error_is_remote_error (error.get ())
                      ? g_dbus_error_get_remote_error (error.get ())
                      : nullptr;

  std::vector<Waiter> waiters;
  G_LOCK (holds);
  const auto found = entries ().find (Key{ask->connection, ask->rule});
  /* An entry asked anew since (its users went, and new ones came) waits
   * for its own answer. */
  if (found != entries ().end () && found->second.asking == ask->serial)
    {
      Entry &entry = found->second;
      entry.asking = 0;
      entry.held = taken;
      waiters.swap (entry.waiters);
    }
  G_UNLOCK (holds);
  for (const Waiter &waiter : waiters)
    answered (waiter, reason, ask->rule);
  g_free (reason);
  g_object_unref (ask->connection);
}

}  // namespace

RuleHold *
rule_hold (PluginState *state, GDBusConnection *connection, std::string rule, int id,
           std::string loss)
{
  guint64 send = 0;
  G_LOCK (holds);
  const auto [found, inserted] = entries ().try_emplace (Key{connection, rule});
  Entry &entry = found->second;
  if (inserted)
    g_object_ref (connection);
  entry.users++;
  /* A new user of a refused rule asks again: the bus may have room now. */
  if (!entry.held)
    {
      entry.waiters.push_back (Waiter{state_ref (state), state->appearance, id, std::move (loss)});
      state->rule_answers++;
      if (entry.asking == 0)
        entry.asking = send = ++last_serial;
    }
  G_UNLOCK (holds);
  if (send != 0)
    g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "AddMatch",
                            g_variant_new ("(s)", rule.c_str ()), nullptr,
                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_answer,
                            new Ask{G_DBUS_CONNECTION (g_object_ref (connection)), rule, send});
  return new RuleHold{G_DBUS_CONNECTION (g_object_ref (connection)), std::move (rule)};
}

void
rule_release (gpointer data)
{
  std::unique_ptr<RuleHold> hold (static_cast<RuleHold *> (data));
  if (hold == nullptr)
    return;
  bool remove = false, erased = false;
  std::vector<Waiter> waiters;
  G_LOCK (holds);
  const auto found = entries ().find (Key{hold->connection, hold->rule});
  if (found != entries ().end () && --found->second.users == 0)
    {
      /* Removed at once, also while the AddMatch is in flight: the bus
       * handles the two in order. */
      remove = found->second.held || found->second.asking != 0;
      waiters.swap (found->second.waiters);
      entries ().erase (found);
      erased = true;
    }
  G_UNLOCK (holds);
  if (remove && !g_dbus_connection_is_closed (hold->connection))
    bus_match_call (hold->connection, "RemoveMatch", hold->rule, nullptr, nullptr, nullptr);
  if (erased)
    g_object_unref (hold->connection);
  /* Nobody holds the rule any more: what its answer says is lost on no one. */
  for (const Waiter &waiter : waiters)
    answered (waiter, nullptr, hold->rule);
  g_object_unref (hold->connection);
}

GDBusProxyFlags
default_proxy_flags ()
{
#if HALVIX_OWN_PROXY_RULES
  return G_DBUS_PROXY_FLAGS_NO_MATCH_RULE;
#else
  return G_DBUS_PROXY_FLAGS_NONE;
#endif
}

ProxyRules
hold_proxy_rules (HalvixPluginDbus *plugin, GDBusConnection *connection,
                  const HalvixPluginDbusConnection *record, const gchar *interface_name)
{
  if (!HALVIX_OWN_PROXY_RULES)
    return {};
  /* As a default proxy subscribes: property changes first, then signals. */
  PluginState *state = ensure_state (plugin);
  const std::string path = std::string (",path='") + record->object_path + "'";
  std::string properties = properties_changed_rule (plugin->bus_name, interface_name);
  properties.insert (properties.find (",arg0="), path);
  return ProxyRules{
      rule_hold (state, connection, std::move (properties), record->id,
                 std::string ("property changes of ") + interface_name),
      rule_hold (state, connection,
                 signal_rule (plugin->bus_name, interface_name, record->object_path),
                 record->id, std::string ("signals of ") + interface_name)};
}

namespace {

void
release_proxy_rules (gpointer data)
{
  std::unique_ptr<ProxyRules> rules (static_cast<ProxyRules *> (data));
  rule_release (rules->properties);
  rule_release (rules->signals);
}

GQuark
rules_quark ()
{
  static const GQuark quark = g_quark_from_static_string ("halvix-proxy-rules");
  return quark;
}

}  // namespace

void
attach_proxy_rules (ProxyRules rules, GDBusProxy *proxy)
{
  if (proxy == nullptr)
    {
      rule_release (rules.properties);
      rule_release (rules.signals);
      return;
    }
  if (rules.properties == nullptr && rules.signals == nullptr)
    return;
  /* The rules last as long as the proxy: a plugin holding a reference
   * keeps hearing, as with the rules GIO would have added. */
  g_object_set_qdata_full (G_OBJECT (proxy), rules_quark (), new ProxyRules (rules),
                           release_proxy_rules);
}

}  // namespace halvix::dbus
