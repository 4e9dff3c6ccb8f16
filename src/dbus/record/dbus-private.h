/* Private to the D-Bus plugin: the state kept beside the record and the
 * calls its files make into one another.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "halvix-private.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvix::dbus {

struct NameCheck;

inline HalvixPluginDbusConnection *
lookup_connection (const HalvixPluginDbus *plugin, int id)
{
  return static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
}

/* ---- The watch's state (owned by the plugin's Private, state.cpp) ------ */

struct Reconnection;
struct Private;

/* What the name watch keeps for one appearance, the lean flag (the public
 * record has no room for it), the name check and the reconnection. A part
 * of the plugin's one Private: references are the owner's, and plugin is
 * the owner's, NULL once the record let go. */
struct PluginState {
  Private          &priv;
  HalvixPluginDbus *&plugin;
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
  NameCheck        *name_check = nullptr;  /* NULL until the check is turned on or told of a member */
  Reconnection     *reconnection = nullptr;  /* set when the plugin reconnects after a lost bus */

  PluginState (Private &o, HalvixPluginDbus *&p) : priv (o), plugin (p) {}
  ~PluginState ();
  PluginState (const PluginState &) = delete;
  PluginState &operator= (const PluginState &) = delete;
};

/* The owner's references: callbacks in flight hold one. */
PluginState *state_ref (PluginState *state);
void         state_unref (gpointer data);
PluginState *ensure_state (HalvixPluginDbus *plugin);

void release_proxy (GDBusProxy **proxy, HalvixPluginDbusConnection *record);
void connection_free (gpointer data);

/* ---- The name watch (watch.cpp) ----------------------------------------- */

void on_name_appeared (GDBusConnection *connection, const gchar *name, const gchar *name_owner,
                       gpointer user_data);
void on_name_vanished (GDBusConnection *connection, const gchar *name, gpointer user_data);
void release_appearance (PluginState *state);
/* The vanishing itself: proxies and subscriptions go, then service_down. */
void end_appearance (PluginState *state);
/* Watches the plugin's name on @connection, in the thread-default context. */
guint watch_name_on (HalvixPluginDbus *plugin, GDBusConnection *connection);

/* ---- Reconnection after a lost bus (reconnect.cpp) ---------------------- */

/* What the name watch reports, for a plugin that reconnects (nothing
 * otherwise); reconnection_vanished() returns whether service_down runs. */
void reconnection_appeared (PluginState *state, GDBusConnection *connection);
bool reconnection_vanished (PluginState *state, GDBusConnection *connection);
void reconnection_free (PluginState *state);

/* ---- Signals (signals.cpp) ---------------------------------------------- */

gboolean default_setup_signal (HalvixPluginDbus *plugin, int id, const gchar *signal_name,
                               gpointer data);

/* ---- Lean mode's two subscriptions (lean.cpp) --------------------------- */

/* @in_place runs once the bus has answered both rules (taken or not) and
 * the appearance is still current: messages on a connection are handled
 * in order, so from then on no signal of the owner's misses the rules. */
void subscribe_lean (PluginState *state, const gchar *owner, void (*in_place) (PluginState *));

/* ---- Match rules (match-rules.cpp) -------------------------------------- */

std::string signal_rule (const gchar *sender, const gchar *interface_name,
                         const gchar *object_path);
std::string properties_changed_rule (const gchar *sender, const gchar *interface_name);
void        bus_match_call (GDBusConnection *connection, const char *method,
                            const std::string &rule, GCancellable *cancellable,
                            GAsyncReadyCallback callback, gpointer data);

/* ---- The check for refused rules (match-check.cpp) ---------------------- */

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

GVariant *finish_bus_call (GObject *source, GAsyncResult *result, const RuleCheck &check,
                           GError **error);
void      record_reason (RuleCheck &check, const GError *error);
void      report_refused (RuleCheck &check, const GError *error);
void      check_match_rules (PluginState *state);

/* ---- The library's own rules, answered (rule-holds.cpp) ---------------- */

/* GIO adds a subscription's rule without asking for the bus's answer;
 * since GLib 2.72 a proxy can leave its rules to the library, which asks. */
#if GLIB_CHECK_VERSION(2, 72, 0)
#define HALVIX_OWN_PROXY_RULES 1
#else
#define HALVIX_OWN_PROXY_RULES 0
#endif

/* One user's hold on a match rule of the plugin's, on one connection.
 * Identical holds of a plugin share one rule on the bus, added with the
 * first and removed with the last. A refusal is reported in one warning
 * per group of answers that arrive together: the rule, the ids (and
 * routes) it leaves deaf and what they lose. */
struct RuleHold;
/* @loss says what is lost ("no signals of org.example.I"); @id is -1 and
 * @route 0 when the rule is for no id or route. */
RuleHold *rule_hold (PluginState *state, GDBusConnection *connection, std::string rule,
                     std::string loss, int id = -1, guint route = 0);
/* Drops a hold (NULL: nothing); the last removes the rule. */
void      rule_release (gpointer hold);
/* Runs @func (@data, error) once the bus answered @hold's rule, with NULL
 * when it took it, else the bus's refusal (or why no answer came): inside
 * this call when the answer is known. @destroy runs on @data after @func,
 * or at the release when @func never ran. A later call replaces it. */
using RuleAnswerFunc = void (*) (gpointer data, const GError *error);
void      rule_hold_on_answer (RuleHold *hold, RuleAnswerFunc func, gpointer data,
                               GDestroyNotify destroy);
/* The warning for refused rules, shared with lean mode: @lost maps what
 * is lost to the ids it is lost for. */
void      warn_refused_rules (const gchar *bus_name, const std::string &reason, guint count,
                              const std::string &first_rule,
                              const std::vector<std::pair<std::string, std::vector<int>>> &lost);

/* The two rules of a default proxy, held by the library. */
struct ProxyRules {
  RuleHold *properties = nullptr;
  RuleHold *signals = nullptr;
};
GDBusProxyFlags default_proxy_flags ();
/* Before the proxy is made, so that the rules precede its first call. */
ProxyRules hold_proxy_rules (HalvixPluginDbus *plugin, GDBusConnection *connection,
                             const HalvixPluginDbusConnection *record,
                             const gchar *interface_name);
/* The rules then last as long as @proxy; a NULL @proxy drops them. */
void       attach_proxy_rules (ProxyRules rules, GDBusProxy *proxy);

/* ---- The opt-in name check (name-check.cpp) ----------------------------- */

void name_check_free (NameCheck *check);
/* At an appearance, once the proxies are made: introspects the paths not
 * introspected yet. */
void name_check_appeared (PluginState *state);
/* Whether @name may name a property: it is a string in a message's body
 * ("Get", "Set", PropertiesChanged), and services use names like
 * "num-enroll-stages": letters, digits, '_' and '-'. */
bool is_property_name (const gchar *name);

/* A use of @name on id @id's path, from the library's own calls; nothing
 * (one atomic read) while no plugin has the check on. */
void name_check_use (HalvixPluginDbus *plugin, int id, HalvixPluginDbusMember kind,
                     const gchar *interface_name, const gchar *name, const gchar *signature);

/* ---- Calls (calls.cpp) -------------------------------------------------- */

G_GNUC_PRINTF (4, 5) GVariant *refuse_call (GVariant *parameters, GError **error,
                                            GIOErrorEnum code, const char *format, ...);
/* FALSE, with @error set, for a method's name or parameters that GIO
 * would answer with a critical and no error. @parameters is not taken. */
bool check_method (const gchar *method_name, GVariant *parameters, GError **error);
/* FALSE, with @error set, when a call of @method_name on @interface_name
 * at @id's path cannot go: no record, no owner, a name or the parameters
 * not valid, or an interface a followed object lacks. @parameters is not
 * taken. */
bool check_interface_call (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                           const gchar *method_name, GVariant *parameters, GError **error);
/* Takes a floating @parameters (nullable), as a refused call does; NULL. */
GVariant *drop_parameters (GVariant *parameters);
/* The number of descriptors in @fd_list (nullable). */
gint32 fd_count (GUnixFDList *fd_list);
/* Whether a handle in @value (nullable) lies outside [0, fd_count
 * (@fd_list)); the first such is put in @handle. */
bool handle_outside (GVariant *value, GUnixFDList *fd_list, gint32 *handle);
/* The outcome of a call that carries descriptors, from GIO's @reply and
 * @received (both taken): @reply, with @received given to @out_fd_list
 * (nullable: closed); or NULL with @error set to G_IO_ERROR_INVALID_DATA
 * when a handle of @reply names no descriptor it carries (@received
 * closed), or when @reply was NULL already. */
/* Makes the descriptors of @connection's incoming signals findable by
 * halvix_plugin_dbus_signal_get_unix_fd_list(); once per connection
 * (signal-fds.cpp). */
void watch_signal_fds (GDBusConnection *connection);

GVariant *take_fd_reply (GVariant *reply, GUnixFDList *received, GUnixFDList **out_fd_list,
                         GError **error);

}  // namespace halvix::dbus
