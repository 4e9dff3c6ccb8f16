/* Private to libhalvix: what live registration, removal, routes and
 * asynchronous calls keep beside a HalvixPluginDbus, and the hooks the
 * name watch and the records call.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "record/dbus-private.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvix::objects {

struct Route;
struct AsyncCall;

/* Looks a path up without a std::string per signal. */
struct PathHash {
  using is_transparent = void;
  std::size_t operator() (std::string_view path) const noexcept
  {
    return std::hash<std::string_view>{} (path);
  }
};
struct Pending;
struct Batch;

/* A part of the plugin's one Private (record/plugin-private.h): callbacks
 * in flight hold the owner's references; once the record lets go, plugin
 * (the owner's) is NULL and they do nothing. */
struct State {
  dbus::Private    &priv;
  HalvixPluginDbus *&plugin;
  bool              live = false;

  /* The latest appearance: set when the name gains an owner, cleared when
   * it loses it. present: service_up is about to run or ran. */
  GDBusConnection  *connection = nullptr;
  std::string       owner;
  bool              present = false;

  HalvixPluginDbusReadyFunc ready = nullptr;
  gpointer          ready_data = nullptr;
  GDestroyNotify    ready_destroy = nullptr;
  /* Lean live registrations whose ready function is still to run, in
   * order, and the idle that runs them. */
  std::vector<HalvixPluginDbusConnection *> ready_queue;
  GSource          *ready_source = nullptr;

  /* Records whose proxies are being made, or whose ready function is due. */
  std::unordered_map<const HalvixPluginDbusConnection *, Pending *> pending;
  std::vector<Batch *> batches;       /* proxies made together, while they last */

  /* Routes by object path, each path's in the order they were added, and
   * by number. (Their match rules are held in rule-holds.cpp.) */
  std::unordered_map<std::string, std::vector<Route *>, PathHash, std::equal_to<>> routes;
  std::unordered_map<guint, Route *>                    route_numbers;
  guint             subscription = 0;   /* while present and routes exist */

  AsyncCall        *calls = nullptr;     /* in flight, newest first */

  State (dbus::Private &o, HalvixPluginDbus *&p) : priv (o), plugin (p) {}
  State (const State &) = delete;
  State &operator= (const State &) = delete;
};

State *lookup (const HalvixPluginDbus *plugin);
State *ensure (HalvixPluginDbus *plugin);
State *ref (State *state);
void   unref (gpointer state);

/* ---- Hooks, called by the name watch and the records ---------------------- */

/* The name gained @owner on @connection; before any proxy is made. */
void appeared (HalvixPluginDbus *plugin, GDBusConnection *connection, const gchar *owner);
/* Right before service_up runs for the appearance. */
void up (HalvixPluginDbus *plugin);
/* The name lost its owner; before the proxies are released. */
void vanished (HalvixPluginDbus *plugin);
/* A registration stored @record (also when it replaced one). */
void registered (HalvixPluginDbus *plugin, HalvixPluginDbusConnection *record);
/* @record is being freed, its proxies still in place. */
void record_freed (HalvixPluginDbusConnection *record);
/* The plugin's teardown, after the followers ended and before the records
 * are freed: ends everything kept here. */
void end (State *state);

/* ---- Inside the objects' own files ------------------------------------------ */

/* proxies.cpp: a record's proxies without blocking. */
void start_proxies (State *state, HalvixPluginDbusConnection *record, Batch *batch);
void abandon_pending (State *state, const HalvixPluginDbusConnection *record);
void abandon_all_pending (State *state);
void clear_ready (State *state);
/* The proxies of @records (every record when NULL) started at once; @done
 * runs when the last is ready (at once for none), unless the appearance
 * ended first. Members get no ready report. */
using BatchDone = void (*) (HalvixPluginDbus *plugin, gpointer data);
void start_batch (State *state, const std::vector<HalvixPluginDbusConnection *> *records,
                  BatchDone done, gpointer data);

/* routes.cpp */
/* A new route number, for routes and property routes alike. */
guint take_route_number ();
void subscribe_routes (State *state);
void unsubscribe_routes (State *state);
void end_routes_of (State *state, const HalvixPluginDbusConnection *record);
void end_all_routes (State *state);

/* async-call.cpp */
void cancel_calls_of (State *state, const HalvixPluginDbusConnection *record);
void cancel_all_calls (State *state);

/* ---- For following object trees ------------------------------------------ */

/* halvix_plugin_dbus_setup_connection() of @object_path under @id, live
 * whatever halvix_plugin_dbus_set_live() chose: the ready function
 * reports it. FALSE, storing nothing, before the first registration or for
 * a bad path. */
gboolean register_live (HalvixPluginDbus *plugin, int id, const gchar *object_path);

/* Makes the proxies of the registered @ids that have none, all at once and
 * without blocking, in either mode, while the name has an owner: lean
 * mode's appearance path, for many records registered with live
 * registration off. @done runs once the last is ready, from the main
 * context (inside this call when none is to be made), and not at all when
 * the name vanishes or the plugin goes first; no ready report runs for
 * them. Ids without a record are skipped. FALSE, starting nothing, while
 * the name has no owner. */
bool make_proxies (HalvixPluginDbus *plugin, const std::vector<int> &ids, BatchDone done,
                   gpointer data);

}  // namespace halvix::objects

/* ---- From the name watch (dbus-plugin) ------------------------------------ */

namespace halvix::dbus {

/* The flags of a lean proxy. */
GDBusProxyFlags lean_proxy_flags ();
/* Lean mode's routing table: @record's method proxy gets the signals and
 * property changes of its path (follow), or no longer (forget). Default
 * mode: the rule check learns of the record's proxies. */
void follow (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record);
void forget (HalvixPluginDbus *plugin, const HalvixPluginDbusConnection *record);
bool is_lean (HalvixPluginDbus *plugin);

}  // namespace halvix::dbus
