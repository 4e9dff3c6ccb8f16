/* Match rules the library adds itself, asking for the bus's answer, in
 * place of those GIO would add without one: the default proxies', a tree
 * follower's and the routes'. Identical holds of one plugin on one
 * connection go to the bus once and are counted; a refusal is reported,
 * with the ids it leaves without signals, in one warning for the answers
 * that came in together.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace halvix::dbus {

struct RuleHold {
  PluginState     *state;       /* a reference */
  GDBusConnection *connection;  /* a reference */
  std::string      rule;
};

namespace {

/* A hold waiting for its rule's first answer, for the report. */
struct Waiter {
  guint       appearance;
  int         id;
  guint       route;
  std::string loss;
};

/* A hold's wish to hear the answer. */
struct Notify {
  const RuleHold *hold;
  RuleAnswerFunc  func;
  gpointer        data;
  GDestroyNotify  destroy;
};

struct Entry {
  guint               users = 0;
  guint64             asking = 0;      /* the AddMatch in flight, or 0 */
  bool                answered = false;
  GError             *failure = nullptr;  /* the answer, when not taken */
  std::vector<Waiter> waiters;
  std::vector<Notify> notify;
};

/* The refusals of one plugin seen since its last report. */
struct Report {
  guint       answers = 0;  /* still awaited */
  guint       refused = 0;
  std::string reason;
  std::string first_rule;
  std::map<std::string, std::pair<std::vector<int>, std::vector<int>>> lost;  /* ids, routes */
};

/* Per plugin: a plugin's rules are added, answered and reported in its
 * own main context. */
using Key = std::tuple<PluginState *, GDBusConnection *, std::string>;
G_LOCK_DEFINE_STATIC (holds);
guint64 last_serial = 0;

std::map<Key, Entry> &
entries ()
{
  static std::map<Key, Entry> table;
  return table;
}

std::map<PluginState *, Report> &
reports ()
{
  static std::map<PluginState *, Report> table;
  return table;
}

struct Ask {
  PluginState     *state;
  GDBusConnection *connection;
  std::string      rule;
  guint64          serial;
};

/* "id 3", "ids 3, 5-7" (@what: "id" or "route"). */
std::string
ranges (const char *what, std::vector<int> numbers)
{
  std::sort (numbers.begin (), numbers.end ());
  numbers.erase (std::unique (numbers.begin (), numbers.end ()), numbers.end ());
  std::string text = std::string (what) + (numbers.size () == 1 ? " " : "s ");
  for (std::size_t i = 0; i < numbers.size ();)
    {
      std::size_t j = i;
      while (j + 1 < numbers.size () && numbers[j + 1] == numbers[j] + 1)
        j++;
      if (i > 0)
        text += ", ";
      text += std::to_string (numbers[i]);
      if (j > i)
        text += "-" + std::to_string (numbers[j]);
      i = j + 1;
    }
  return text;
}

void
run_notify (Notify &notify, const GError *error)
{
  notify.func (notify.data, error);
  if (notify.destroy != nullptr)
    notify.destroy (notify.data);
}

/* Under the lock: the answer's report counts one less awaited. */
Report *
answered (PluginState *state, const Waiter &waiter, const GError *failure, const std::string &rule,
          bool *counted, bool *due)
{
  const auto found = reports ().find (state);
  if (found == reports ().end ())
    return nullptr;
  Report &report = found->second;
  if (failure != nullptr && g_dbus_error_is_remote_error (failure) && state->plugin != nullptr &&
      state->appearance == waiter.appearance)
    {
      if (!*counted && report.refused++ == 0)
        {
          gchar *remote = g_dbus_error_get_remote_error (failure);
          report.reason = remote;
          report.first_rule = rule;
          g_free (remote);
        }
      *counted = true;
      auto &[ids, routes] = report.lost[waiter.loss];
      if (waiter.id >= 0)
        ids.push_back (waiter.id);
      if (waiter.route != 0)
        routes.push_back (static_cast<int> (waiter.route));
    }
  *due = --report.answers == 0;
  return &report;
}

/* Hands the answers of @waiters to their plugin's report, and warns once
 * the last awaited answer is in. */
void
settle (PluginState *state, const std::vector<Waiter> &waiters, const GError *failure,
        const std::string &rule)
{
  if (waiters.empty ())
    return;
  bool due = false, counted = false;
  Report done;
  G_LOCK (holds);
  for (const Waiter &waiter : waiters)
    answered (state, waiter, failure, rule, &counted, &due);
  if (due)
    {
      done = std::move (reports ()[state]);
      reports ().erase (state);
    }
  G_UNLOCK (holds);
  if (!due || done.refused == 0 || state->plugin == nullptr)
    return;
  std::vector<std::pair<std::string, std::vector<int>>> lost;
  for (auto &[loss, numbers] : done.lost)
    {
      std::string what = loss;
      if (!numbers.first.empty ())
        what += " for " + ranges ("id", numbers.first);
      if (!numbers.second.empty ())
        what += " (" + ranges ("route", numbers.second) + ")";
      lost.emplace_back (std::move (what), std::vector<int> ());
    }
  warn_refused_rules (state->plugin->bus_name, done.reason, done.refused, done.first_rule, lost);
}

void
send_add (PluginState *state, GDBusConnection *connection, const std::string &rule, guint64 serial)
{
  g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "AddMatch", g_variant_new ("(s)", rule.c_str ()),
                          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                          [] (GObject *source, GAsyncResult *result, gpointer data) {
                            std::unique_ptr<Ask> ask (static_cast<Ask *> (data));
                            halvix::ErrorPtr error;
                            GVariant *reply = g_dbus_connection_call_finish (
                                G_DBUS_CONNECTION (source), result, halvix::ErrorOut (error));
                            if (reply != nullptr)
                              g_variant_unref (reply);
                            std::vector<Waiter> waiters;
                            std::vector<Notify> notify;
                            G_LOCK (holds);
                            const auto found =
                                entries ().find (Key{ask->state, ask->connection, ask->rule});
                            /* An entry asked anew since (its users went, and new
                             * ones came) waits for its own answer. */
                            if (found != entries ().end () && found->second.asking == ask->serial)
                              {
                                Entry &entry = found->second;
                                entry.asking = 0;
                                entry.answered = true;
                                g_clear_error (&entry.failure);
                                if (error != nullptr)
                                  entry.failure = g_error_copy (error.get ());
                                waiters.swap (entry.waiters);
                                notify.swap (entry.notify);
                              }
                            G_UNLOCK (holds);
                            settle (ask->state, waiters, error.get (), ask->rule);
                            for (Notify &n : notify)
                              run_notify (n, error.get ());
                            g_object_unref (ask->connection);
                            state_unref (ask->state);
                          },
                          new Ask{state_ref (state), G_DBUS_CONNECTION (g_object_ref (connection)),
                                  rule, serial});
}

}  // namespace

RuleHold *
rule_hold (PluginState *state, GDBusConnection *connection, std::string rule, std::string loss,
           int id, guint route)
{
  guint64 send = 0;
  G_LOCK (holds);
  Entry &entry = entries ()[Key{state, connection, rule}];
  entry.users++;
  /* A rule refused, or never answered, is asked again for a new user: the
   * bus may have room now. */
  if (entry.asking == 0 && (!entry.answered || entry.failure != nullptr))
    {
      entry.asking = send = ++last_serial;
      entry.answered = false;
      g_clear_error (&entry.failure);
    }
  if (entry.asking != 0)
    {
      entry.waiters.push_back (Waiter{state->appearance, id, route, std::move (loss)});
      reports ()[state].answers++;
    }
  G_UNLOCK (holds);
  if (send != 0)
    send_add (state, connection, rule, send);
  return new RuleHold{state_ref (state), G_DBUS_CONNECTION (g_object_ref (connection)),
                      std::move (rule)};
}

void
rule_hold_on_answer (RuleHold *hold, RuleAnswerFunc func, gpointer data, GDestroyNotify destroy)
{
  Notify notify{hold, func, data, destroy};
  std::vector<Notify> replaced;
  GError *known = nullptr;
  bool now = false, missing = true;
  G_LOCK (holds);
  /* A hold's entry lasts as long as the hold. */
  const auto found = entries ().find (Key{hold->state, hold->connection, hold->rule});
  if (found != entries ().end ())
    {
      missing = false;
      Entry &entry = found->second;
      for (auto it = entry.notify.begin (); it != entry.notify.end ();)
        if (it->hold == hold)
          {
            replaced.push_back (*it);
            it = entry.notify.erase (it);
          }
        else
          ++it;
      now = entry.answered;
      if (now && entry.failure != nullptr)
        known = g_error_copy (entry.failure);
      if (!now)
        entry.notify.push_back (notify);
    }
  G_UNLOCK (holds);
  for (Notify &old : replaced)
    if (old.destroy != nullptr)
      old.destroy (old.data);
  if (now)
    run_notify (notify, known);
  else if (missing && destroy != nullptr)
    destroy (data);
  g_clear_error (&known);
}

void
rule_release (gpointer data)
{
  std::unique_ptr<RuleHold> hold (static_cast<RuleHold *> (data));
  if (hold == nullptr)
    return;
  bool remove = false;
  std::vector<Waiter> waiters;
  std::vector<Notify> dropped;
  G_LOCK (holds);
  const auto found = entries ().find (Key{hold->state, hold->connection, hold->rule});
  if (found != entries ().end ())
    {
      Entry &entry = found->second;
      for (auto it = entry.notify.begin (); it != entry.notify.end ();)
        if (it->hold == hold.get ())
          {
            dropped.push_back (*it);
            it = entry.notify.erase (it);
          }
        else
          ++it;
      if (--entry.users == 0)
        {
          /* Removed at once, also while the AddMatch is in flight: the bus
           * handles the two in order. */
          remove = entry.asking != 0 || (entry.answered && entry.failure == nullptr);
          waiters.swap (entry.waiters);
          g_clear_error (&entry.failure);
          entries ().erase (found);
        }
    }
  G_UNLOCK (holds);
  if (remove && !g_dbus_connection_is_closed (hold->connection))
    bus_match_call (hold->connection, "RemoveMatch", hold->rule, nullptr, nullptr, nullptr);
  /* Nobody holds the rule any more: its answer is lost on no one. */
  settle (hold->state, waiters, nullptr, hold->rule);
  for (Notify &notify : dropped)
    if (notify.destroy != nullptr)
      notify.destroy (notify.data);
  g_object_unref (hold->connection);
  state_unref (hold->state);
}

void
warn_refused_rules (const gchar *bus_name, const std::string &reason, guint count,
                    const std::string &first_rule,
                    const std::vector<std::pair<std::string, std::vector<int>>> &lost)
{
  std::string losses;
  for (const auto &[what, ids] : lost)
    {
      if (!losses.empty ())
        losses += "; ";
      losses += what;
      if (!ids.empty ())
        losses += " for " + ranges ("id", ids);
    }
  g_log (nullptr, G_LOG_LEVEL_WARNING,
         "The bus refused %u match rule%s for %s (%s): %s; the first refused: %s", count,
         count == 1 ? "" : "s", bus_name, reason.c_str (), losses.c_str (), first_rule.c_str ());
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
  /* The rules a default proxy would add, in its order: property changes
   * first, then signals. */
  PluginState *state = ensure_state (plugin);
  std::string properties = properties_changed_rule (plugin->bus_name, interface_name);
  properties.insert (properties.find (",arg0="), std::string (",path='") + record->object_path + "'");
  return ProxyRules{
      rule_hold (state, connection, std::move (properties),
                 std::string ("no property changes of ") + interface_name, record->id),
      rule_hold (state, connection,
                 signal_rule (plugin->bus_name, interface_name, record->object_path),
                 std::string ("no signals of ") + interface_name, record->id)};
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
