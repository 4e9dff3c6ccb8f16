/* halvix-bench-tree: following an ObjectManager's tree, the library's
 * followers beside an sd-bus client and a GDBus client doing the same
 * work by hand and GIO's GDBusObjectManagerClient, in one run, on a
 * private bus with the sd-bus service halvix-bench-tree-service.
 *
 *   halvix-bench-tree speed|heap|limits JSON_OUT
 *
 * speed: per object, the time from the service's first InterfacesAdded of
 *   a burst of 1, 1,000 and 10,000 objects to the client's last "added"
 *   callback; the time from the name's acquisition to the last "added" of
 *   a tree of 1, 1,000 and 10,000 read at appearance; the match rules the
 *   client's connection holds with 10,000 objects; per signal, the time
 *   from the service's first Tick, one on each of 10,000 followed objects,
 *   to the client's last. Each repetition (HALVIX_BENCH_REPETITIONS,
 *   default 5) runs the clients in a rotated order; medians are printed.
 * heap: heap in use per followed object (10,000 against 0), run with
 *   G_SLICE=always-malloc so that malloc sees every allocation.
 * limits: on a bus with a system bus's stock limits (512 match rules per
 *   connection), the objects followed and the Ticks received of 10,000,
 *   for the clients whose rules do not grow with the tree.
 *
 * The clients:
 *  - library: a lean HalvixPluginDbus following kTreeRoot for
 *    kTreeInterface (every object gets an id, a record and lean proxies);
 *  - library-default: the same in the default proxy mode (each object's
 *    proxies read its properties and add their own match rules);
 *  - library-full, library-full-default: follow_objects_full() (every
 *    interface and the property cache) in lean and in the default mode;
 *  - sd-bus: GetManagedObjects, one match on the ObjectManager's signals
 *    from the owner, a table of its own, and one per-path signal match
 *    for each object (added without waiting for the bus);
 *  - gdbus: a name watch, one signal subscription for the owner,
 *    GetManagedObjects and a hash table of the paths;
 *  - GDBusObjectManagerClient: GIO's own, with its proxy per object and
 *    interface.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-sdbus.h"
#include "bench-tree-names.h"

#include <halvix.h>
#include <halvix-testkit.h>

#include <gio/gio.h>
#include <malloc.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef HALVIX_BENCH_TREE_SERVICE
#error "HALVIX_BENCH_TREE_SERVICE: path of halvix-bench-tree-service, set by the build"
#endif
#ifndef HALVIX_BENCH_BUS_CONFIG
#error "HALVIX_BENCH_BUS_CONFIG: path of bus-roomy.conf, set by the build"
#endif

namespace {

using namespace bench;

// Two minutes, in milliseconds, for each single wait_until() call rather than for a whole run. The
// callers treat an expired wait as fatal, so a lost object ends the program instead of giving a
// wrong figure.
constexpr guint kTimeoutMs = 120000;

// Exits without unwinding, so no client destructor runs and nothing is released first. Being
// noreturn, it lets callers use a pointer straight after their null check.
[[noreturn]] void
die (const char *what)
{
  std::fprintf (stderr, "halvix-bench-tree: %s\n", what);
  std::exit (1);
}

/* ---- The bus, the service and control --------------------------------------- */

GDBusConnection *control;  /* private: the shared connection is the library's */

// Blocks until the service has answered, which it does only after queueing the signals of the
// call. The returned time is CLOCK_MONOTONIC in microseconds, the clock g_get_monotonic_time()
// reads on Linux, so it can be subtracted from a client's last_added_at although the two come from
// different processes. A floating @parameters is consumed by the call; any error is fatal.
gint64
control_call (const char *method, GVariant *parameters)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      control, kTreeControlName, kTreeControlPath, kTreeControlInterface, method, parameters,
      G_VARIANT_TYPE ("(x)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    die (error->message);
  gint64 at = 0;
  g_variant_get (reply, "(x)", &at);
  g_variant_unref (reply);
  return at;
}

gint64 acquire () { return control_call ("Acquire", nullptr); }
void   release () { control_call ("Release", nullptr); }
gint64 add (guint first, guint count) { return control_call ("Add", g_variant_new ("(uu)", first, count)); }
gint64 tick (guint first, guint count) { return control_call ("Tick", g_variant_new ("(uu)", first, count)); }
void   fill (guint count) { control_call ("Fill", g_variant_new ("(u)", count)); }

// Asks the bus itself how many rules it holds for @unique_name, so the three clients are counted
// the same way whatever they track themselves. A bus that refuses the statistics call gives -1 and
// does not stop the run.
gint64
match_rules (const char *unique_name)
{
  GVariant *reply = g_dbus_connection_call_sync (
      control, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", g_variant_new ("(s)", unique_name),
      G_VARIANT_TYPE ("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    return -1;
  GVariant *stats = g_variant_get_child_value (reply, 0);
  guint32 rules = 0;
  const gboolean found = g_variant_lookup (stats, "MatchRules", "u", &rules);
  g_variant_unref (stats);
  g_variant_unref (reply);
  return found ? rules : -1;
}

template <typename Done>
bool
wait_until (Done done, guint timeout_ms = kTimeoutMs)
{
  const HalvixTestConditionFunc check = [] (gpointer data) -> gboolean {
    return (*static_cast<Done *> (data)) () ? TRUE : FALSE;
  };
  return halvix_test_wait_until (check, &done, nullptr, timeout_ms, nullptr) != FALSE;
}

/* A round trip to the bus on @connection: every message it sent before,
 * AddMatch included, has been handled by the bus when this returns. */
void
ping (GDBusConnection *connection)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
}

GDBusConnection *
private_connection ()
{
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    die (error->message);
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

/* A round trip on each connection, then what they queued. */
void
settle ()
{
  // Two passes, because handlers run in the first can send messages of their own: SdbusTree, on
  // learning of an owner, queues a match and a GetManagedObjects call. The second pass gives such
  // follow-ups another turn.
  for (int i = 0; i < 2; i++)
    {
      GVariant *reply = g_dbus_connection_call_sync (
          control, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
          "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // The Ping only serves as a round trip, so a failed one is ignored.
      if (reply != nullptr)
        g_variant_unref (reply);
      SdbusClient::drain ();
      halvix_test_drain_main_context ();
    }
}

/* ---- The clients ------------------------------------------------------------ */

class TreeClient {
 public:
  virtual ~TreeClient () = default;
  /* The unique name of the connection it follows on. */
  virtual std::string unique_name () const = 0;
  /* A round trip on that connection (sd-bus's is settle()'s). */
  virtual void ping_bus () {}

  guint  added = 0;
  guint  removed = 0;
  gint64 last_added_at = 0;
  /* Ticks of followed objects. */
  guint  received = 0;
  gint64 last_received_at = 0;

 protected:
  void on_added () { added++; last_added_at = g_get_monotonic_time (); }
  void on_received () { received++; last_received_at = g_get_monotonic_time (); }
};

/* The library: one plugin following the tree, in lean mode or the
 * default mode, with follow_objects() or follow_objects_full() (every
 * interface and the property cache; its plugin fixes its names by the
 * watch alone). With @signals each added object is
 * subscribed to Tick (setup_signal), which the signal_received slot counts. */
class LibraryTree : public TreeClient {
 public:
  LibraryTree (bool lean, bool full, bool signals) : signals_ (signals)
  {
    static const gpointer producer = nullptr;
    plugin_ = halvix_plugin_dbus_new (&producer);
    halvix_plugin_dbus_set_lean (plugin_, lean);
    plugin_->user_data = this;
    plugin_->signal_received = on_signal;
    /* The full follower's plugin only follows: the watch alone fixes its
     * names, with no record of its own to make proxies for. */
    if (full)
      halvix_plugin_dbus_watch (plugin_, kTreeServiceName, kTreeInterface, nullptr, nullptr);
    else
      halvix_plugin_dbus_setup_connection (plugin_, 0, kTreeServiceName, kTreeRoot,
                                           kTreeInterface, nullptr);
    const gchar *const interfaces[] = {kTreeInterface, nullptr};
    follower_ =
        full ? halvix_plugin_dbus_follow_objects_full (
                   plugin_, kTreeRoot, interfaces, 1, G_MAXINT - 1, HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT,
                   on_object_added, on_object_removed, nullptr, nullptr, this, nullptr)
             : halvix_plugin_dbus_follow_objects (plugin_, kTreeRoot, interfaces, 1, G_MAXINT - 1,
                                                  on_object_added, on_object_removed, this,
                                                  nullptr);
    if (follower_ == 0)
      die ("follow_objects refused");
  }
  ~LibraryTree () override { halvix_plugin_dbus_destroy (plugin_); }

  std::string unique_name () const override
  {
    GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name (bus);
    g_object_unref (bus);
    return name;
  }
  void ping_bus () override
  {
    GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ping (bus);
    g_object_unref (bus);
  }

 private:
  static void on_object_added (HalvixPluginDbus *plugin, int id, const gchar *, GVariant *,
                               gpointer data)
  {
    auto *self = static_cast<LibraryTree *> (data);
    if (self->signals_)
      halvix_plugin_dbus_setup_signal (plugin, id, "Tick", nullptr);
    self->on_added ();
  }
  static void on_signal (HalvixPluginDbus *plugin, int, GVariant *)
  {
    static_cast<LibraryTree *> (plugin->user_data)->on_received ();
  }
  static void on_object_removed (HalvixPluginDbus *, int, const gchar *, GVariant *, gpointer self)
  {
    static_cast<LibraryTree *> (self)->removed++;
  }

  HalvixPluginDbus *plugin_;
  guint             follower_;
  bool              signals_;
};

/* sd-bus by hand. */
class SdbusTree : public TreeClient {
 public:
  // Subscribes to owner changes first and asks for the current owner second. In the reverse order,
  // a name acquired between the two steps would go unnoticed. If nobody owns the name,
  // GetNameOwner fails and the client stays empty until on_owner_changed() reports an owner.
  SdbusTree ()
  {
    const std::string rule = std::string ("type='signal',sender='org.freedesktop.DBus',"
                                          "path='/org/freedesktop/DBus',"
                                          "interface='org.freedesktop.DBus',"
                                          "member='NameOwnerChanged',arg0='") +
                             kTreeServiceName + "'";
    if (sd_bus_add_match (SdbusClient::bus (), &name_slot_, rule.c_str (), on_owner_changed,
                          this) < 0)
      die ("sd-bus AddMatch");
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method (SdbusClient::bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s",
                            kTreeServiceName) >= 0)
      {
        // @owner points into @reply, so appeared() has to copy it before the message is released.
        const char *owner = nullptr;
        if (sd_bus_message_read (reply, "s", &owner) >= 0)
          appeared (owner);
        sd_bus_message_unref (reply);
      }
  }
  // vanished() drops the tree match, a pending call and the per-object matches; the name match
  // goes last. The flush writes out the match removals this has queued, so the bus does not carry
  // them into the next measurement.
  ~SdbusTree () override
  {
    vanished ();
    sd_bus_slot_unref (name_slot_);
    sd_bus_flush (SdbusClient::bus ());
  }

  std::string unique_name () const override
  {
    const char *name = nullptr;
    sd_bus_get_unique_name (SdbusClient::bus (), &name);
    return name;
  }

 private:
  void appeared (const char *owner)
  {
    // A name can pass from one owner directly to another with no empty owner in between, so
    // whatever belonged to the previous one is dropped first.
    vanished ();
    owner_ = owner;
    const std::string rule = std::string ("type='signal',sender='") + owner + "',path='" +
                             kTreeRoot + "',interface='org.freedesktop.DBus.ObjectManager'";
    // The match is requested before GetManagedObjects, so an object added while the reply is under
    // way is still signalled. An object that arrives by both routes is counted once, because
    // object_added() ignores known paths.
    if (sd_bus_add_match_async (SdbusClient::bus (), &tree_slot_, rule.c_str (), on_tree_signal,
                                nullptr, this) < 0)
      die ("sd-bus AddMatch tree");
    if (sd_bus_call_method_async (SdbusClient::bus (), &call_slot_, owner, kTreeRoot,
                                  "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                  on_managed_objects, this, "") < 0)
      die ("sd-bus GetManagedObjects");
  }
  // Also runs when nothing is followed: sd_bus_slot_unref() accepts null and returns null, which
  // resets the fields, so a second call does nothing. Releasing call_slot_ cancels a
  // GetManagedObjects call still pending, so a late reply from an old owner cannot fill the new
  // table.
  void vanished ()
  {
    tree_slot_ = sd_bus_slot_unref (tree_slot_);
    call_slot_ = sd_bus_slot_unref (call_slot_);
    for (auto &[path, slot] : objects_)
      sd_bus_slot_unref (slot);
    removed += static_cast<guint> (objects_.size ());
    objects_.clear ();
  }

  /* One object of a signal or of the reply: path, then a{sa{sv}}. */
  void object_added (const char *path)
  {
    if (objects_.count (path) != 0)
      return;
    // The rule names the owner's unique name and this one path, so the client holds one match rule
    // per object, besides those for the tree and for the name.
    const std::string rule = "type='signal',sender='" + owner_ + "',path='" + path +
                             "',interface='" + kTreeInterface + "'";
    sd_bus_slot *slot = nullptr;
    if (sd_bus_add_match_async (SdbusClient::bus (), &slot, rule.c_str (), on_object_signal,
                                nullptr, this) < 0)
      die ("sd-bus AddMatch object");
    // The table copies the path, which points into the message being read, and owns the slot until
    // object_removed() or vanished() releases it.
    objects_.emplace (path, slot);
    on_added ();
  }
  void object_removed (const char *path)
  {
    const auto found = objects_.find (path);
    // A path that is not in the table is ignored, so removed counts only objects that had been
    // added.
    if (found == objects_.end ())
      return;
    sd_bus_slot_unref (found->second);
    objects_.erase (found);
    removed++;
  }

  static int on_owner_changed (sd_bus_message *message, void *data, sd_bus_error *)
  {
    auto *self = static_cast<SdbusTree *> (data);
    const char *name, *old_owner, *new_owner;
    if (sd_bus_message_read (message, "sss", &name, &old_owner, &new_owner) < 0)
      return 0;
    if (new_owner[0] != '\0')
      self->appeared (new_owner);
    else
      self->vanished ();
    return 0;
  }
  static int on_tree_signal (sd_bus_message *message, void *data, sd_bus_error *)
  {
    auto *self = static_cast<SdbusTree *> (data);
    const char *path = nullptr;
    if (sd_bus_message_is_signal (message, "org.freedesktop.DBus.ObjectManager",
                                  "InterfacesAdded"))
      {
        if (sd_bus_message_read (message, "o", &path) >= 0)
          self->object_added (path);
      }
    else if (sd_bus_message_is_signal (message, "org.freedesktop.DBus.ObjectManager",
                                       "InterfacesRemoved"))
      {
        if (sd_bus_message_read (message, "o", &path) >= 0)
          self->object_removed (path);
      }
    return 0;
  }
  static int on_managed_objects (sd_bus_message *reply, void *data, sd_bus_error *)
  {
    auto *self = static_cast<SdbusTree *> (data);
    self->call_slot_ = sd_bus_slot_unref (self->call_slot_);
    if (sd_bus_message_is_method_error (reply, nullptr))
      return 0;
    if (sd_bus_message_enter_container (reply, 'a', "{oa{sa{sv}}}") < 0)
      return 0;
    while (sd_bus_message_enter_container (reply, 'e', "oa{sa{sv}}") > 0)
      {
        const char *path = nullptr;
        if (sd_bus_message_read (reply, "o", &path) < 0)
          break;
        self->object_added (path);
        sd_bus_message_skip (reply, "a{sa{sv}}");
        sd_bus_message_exit_container (reply);
      }
    return 0;
  }
  static int on_object_signal (sd_bus_message *message, void *data, sd_bus_error *)
  {
    if (sd_bus_message_is_signal (message, kTreeInterface, "Tick"))
      static_cast<SdbusTree *> (data)->on_received ();
    return 0;
  }

  sd_bus_slot                                  *name_slot_ = nullptr;
  sd_bus_slot                                  *tree_slot_ = nullptr;
  sd_bus_slot                                  *call_slot_ = nullptr;
  std::string                                   owner_;
  std::unordered_map<std::string, sd_bus_slot *> objects_;
};

/* GIO's GDBusObjectManagerClient, on a connection of its own. */
class GioTree : public TreeClient {
 public:
  GioTree ()
  {
    connection_ = private_connection ();
    g_dbus_object_manager_client_new (connection_, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE,
                                      kTreeServiceName, kTreeRoot, nullptr, nullptr, nullptr,
                                      nullptr, on_ready, this);
    if (!wait_until ([this] { return manager_ != nullptr; }))
      die ("GDBusObjectManagerClient did not come up");
  }
  ~GioTree () override
  {
    g_signal_handlers_disconnect_by_data (manager_, this);
    g_object_unref (manager_);
    g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }

  std::string unique_name () const override
  {
    return g_dbus_connection_get_unique_name (connection_);
  }
  void ping_bus () override { ping (connection_); }

 private:
  static void on_ready (GObject *, GAsyncResult *result, gpointer data)
  {
    auto *self = static_cast<GioTree *> (data);
    GError *error = nullptr;
    self->manager_ = g_dbus_object_manager_client_new_finish (result, &error);
    if (self->manager_ == nullptr)
      die (error->message);
    /* Objects read at construction are there already: counted as added. */
    GList *objects = g_dbus_object_manager_get_objects (self->manager_);
    for (GList *l = objects; l != nullptr; l = l->next)
      self->on_added ();
    g_list_free_full (objects, g_object_unref);
    g_signal_connect (self->manager_, "object-added", G_CALLBACK (on_object_added), self);
    g_signal_connect (self->manager_, "object-removed", G_CALLBACK (on_object_removed), self);
    g_signal_connect (self->manager_, "interface-proxy-signal", G_CALLBACK (on_signal), self);
  }
  static void on_signal (GDBusObjectManagerClient *, GDBusObjectProxy *, GDBusProxy *,
                         const gchar *, const gchar *signal_name, GVariant *, gpointer data)
  {
    if (g_strcmp0 (signal_name, "Tick") == 0)
      static_cast<GioTree *> (data)->on_received ();
  }
  static void on_object_added (GDBusObjectManager *, GDBusObject *, gpointer data)
  {
    static_cast<GioTree *> (data)->on_added ();
  }
  static void on_object_removed (GDBusObjectManager *, GDBusObject *, gpointer data)
  {
    static_cast<GioTree *> (data)->removed++;
  }

  GDBusConnection    *connection_ = nullptr;
  GDBusObjectManager *manager_ = nullptr;
};

/* GDBus by hand, on a connection of its own: a name watch; at each
 * appearance one signal subscription for everything the owner sends (a
 * GDBus subscription takes no path namespace: paths outside the manager's
 * are dropped here) and GetManagedObjects; a hash table of the paths. */
class GdbusTree : public TreeClient {
 public:
  GdbusTree ()
      : connection_ (private_connection ()),
        objects_ (g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr))
  {
    watch_ = g_bus_watch_name_on_connection (connection_, kTreeServiceName,
                                             G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                             on_vanished, this, nullptr);
  }
  ~GdbusTree () override
  {
    g_bus_unwatch_name (watch_);
    vanished ();
    g_hash_table_unref (objects_);
    g_dbus_connection_close_sync (connection_, nullptr, nullptr);
    g_object_unref (connection_);
  }

  std::string unique_name () const override
  {
    return g_dbus_connection_get_unique_name (connection_);
  }
  void ping_bus () override { ping (connection_); }

 private:
  void vanished ()
  {
    if (subscription_ != 0)
      g_dbus_connection_signal_unsubscribe (connection_, subscription_);
    subscription_ = 0;
    if (cancellable_ != nullptr)
      {
        g_cancellable_cancel (cancellable_);
        g_clear_object (&cancellable_);
      }
    removed += g_hash_table_size (objects_);
    g_hash_table_remove_all (objects_);
  }
  void object_added (const char *path)
  {
    if (g_hash_table_add (objects_, g_strdup (path)))
      on_added ();
  }

  static void on_appeared (GDBusConnection *connection, const gchar *, const gchar *owner,
                           gpointer data)
  {
    auto *self = static_cast<GdbusTree *> (data);
    self->vanished ();
    self->subscription_ = g_dbus_connection_signal_subscribe (
        connection, owner, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, self, nullptr);
    self->cancellable_ = g_cancellable_new ();
    g_dbus_connection_call (connection, owner, kTreeRoot, "org.freedesktop.DBus.ObjectManager",
                            "GetManagedObjects", nullptr, G_VARIANT_TYPE ("(a{oa{sa{sv}}})"),
                            G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, on_managed_objects,
                            self);
  }
  static void on_vanished (GDBusConnection *, const gchar *, gpointer data)
  {
    static_cast<GdbusTree *> (data)->vanished ();
  }
  static void on_managed_objects (GObject *source, GAsyncResult *result, gpointer data)
  {
    GVariant *reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr);
    if (reply == nullptr)
      return;  /* cancelled: data may be gone */
    auto *self = static_cast<GdbusTree *> (data);
    GVariant *objects = g_variant_get_child_value (reply, 0);
    GVariantIter iter;
    g_variant_iter_init (&iter, objects);
    const gchar *path = nullptr;
    while (g_variant_iter_loop (&iter, "{&o@a{sa{sv}}}", &path, nullptr))
      self->object_added (path);
    g_variant_unref (objects);
    g_variant_unref (reply);
  }
  static void on_signal (GDBusConnection *, const gchar *, const gchar *path,
                         const gchar *interface_name, const gchar *signal_name,
                         GVariant *parameters, gpointer data)
  {
    auto *self = static_cast<GdbusTree *> (data);
    const size_t root = std::strlen (kTreeRoot);
    if (std::strncmp (path, kTreeRoot, root) != 0 || (path[root] != '\0' && path[root] != '/'))
      return;
    if (std::strcmp (interface_name, kTreeInterface) == 0)
      {
        if (std::strcmp (signal_name, "Tick") == 0 && g_hash_table_contains (self->objects_, path))
          self->on_received ();
        return;
      }
    if (std::strcmp (interface_name, "org.freedesktop.DBus.ObjectManager") != 0)
      return;
    const gchar *object = nullptr;
    if (std::strcmp (signal_name, "InterfacesAdded") == 0 &&
        g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(oa{sa{sv}})")))
      {
        g_variant_get_child (parameters, 0, "&o", &object);
        self->object_added (object);
      }
    else if (std::strcmp (signal_name, "InterfacesRemoved") == 0 &&
             g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(oas)")))
      {
        g_variant_get_child (parameters, 0, "&o", &object);
        if (g_hash_table_remove (self->objects_, object))
          self->removed++;
      }
  }

  GDBusConnection *connection_;
  GHashTable      *objects_;
  GCancellable    *cancellable_ = nullptr;
  guint            watch_ = 0;
  guint            subscription_ = 0;
};

enum class Kind { library, library_default, library_full, library_full_default, sdbus, gio, gdbus };
constexpr Kind kKinds[] = {Kind::library, Kind::library_default,      Kind::library_full,
                           Kind::library_full_default, Kind::sdbus, Kind::gio, Kind::gdbus};
const char *
kind_name (Kind kind)
{
  switch (kind)
    {
    case Kind::library: return "library";
    case Kind::library_default: return "library-default";
    case Kind::library_full: return "library-full";
    case Kind::library_full_default: return "library-full-default";
    case Kind::sdbus: return "sdbus";
    case Kind::gio: return "gio";
    case Kind::gdbus: return "gdbus";
    }
  return "?";
}

/* @signals: the library's clients subscribe each object to Tick (the
 * others count Ticks always). */
std::unique_ptr<TreeClient>
make_client (Kind kind, bool signals = false)
{
  switch (kind)
    {
    case Kind::library: return std::make_unique<LibraryTree> (true, false, signals);
    case Kind::library_default: return std::make_unique<LibraryTree> (false, false, signals);
    case Kind::library_full: return std::make_unique<LibraryTree> (true, true, signals);
    case Kind::library_full_default: return std::make_unique<LibraryTree> (false, true, signals);
    case Kind::sdbus: return std::make_unique<SdbusTree> ();
    case Kind::gio: return std::make_unique<GioTree> ();
    case Kind::gdbus: return std::make_unique<GdbusTree> ();
    }
  return nullptr;
}

/* ---- The measurements ------------------------------------------------------ */

/* Ends @client and waits until the bus has dropped its match rules: the
 * default mode's 20,000 take the bus daemon seconds to remove, which the
 * next measurement must not pay. */
void
end_client (std::unique_ptr<TreeClient> &client)
{
  const std::string name = client->unique_name ();
  client.reset ();
  /* Nothing the client's loop hears says that the bus dropped the rules:
   * a timer wakes the wait to look again. */
  const guint wake = g_timeout_add (20, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                    nullptr);
  const bool dropped = wait_until ([&] {
    SdbusClient::drain ();
    return match_rules (name.c_str ()) <= 8;
  });
  g_source_remove (wake);
  if (!dropped)
    die ("the bus kept a client's rules");
}

/* A client on an empty tree, synced (one object added and seen after its
 * tree was read), then a burst of @n: microseconds per object. */
double
burst_us (Kind kind, guint n)
{
  release ();
  fill (0);
  acquire ();
  settle ();
  auto client = make_client (kind);
  add (0, 1);
  if (!wait_until ([&] { return client->added == 1; }))
    die ("the first object never came");
  settle ();
  const gint64 start = add (1, n);
  if (!wait_until ([&] { return client->added == n + 1; }))
    die ("a burst did not arrive");
  const double per = static_cast<double> (client->last_added_at - start) / n;
  end_client (client);
  settle ();
  return per;
}

struct SyncFigures {
  double ms;
  gint64 rules;
};

/* A tree of @n read at the name's appearance: ms to the last "added". */
SyncFigures
sync_tree (Kind kind, guint n)
{
  release ();
  fill (n);
  settle ();
  auto client = make_client (kind);
  settle ();
  const gint64 start = acquire ();
  if (!wait_until ([&] { return client->added == n; }))
    die ("the tree was not read");
  settle ();
  SyncFigures figures{static_cast<double> (client->last_added_at - start) / 1000.0,
                      match_rules (client->unique_name ().c_str ())};
  end_client (client);
  release ();
  settle ();
  return figures;
}

struct Delivery {
  double us_per_signal;
  guint  added;
  guint  received;
  gint64 rules;
};

/* A tree of @n read at appearance, each object subscribed to Tick, then
 * one Tick from each: microseconds per signal from the service's clock
 * before the first to the client's last. With @must, a lost object or
 * signal ends the run; without, waits at most @wait_ms for them and says
 * how many came. */
Delivery
deliver (Kind kind, guint n, bool must, guint wait_ms = kTimeoutMs)
{
  release ();
  fill (n);
  settle ();
  auto client = make_client (kind, true);
  settle ();
  acquire ();
  if (!wait_until ([&] { return client->added == n; }, wait_ms) && must)
    die ("the tree was not read");
  client->ping_bus ();  /* its subscriptions are in place at the bus */
  settle ();
  const gint64 start = tick (0, n);
  if (!wait_until ([&] { return client->received >= n; }, wait_ms) && must)
    die ("a Tick did not arrive");
  settle ();
  Delivery delivery{static_cast<double> (client->last_received_at - start) / n, client->added,
                    client->received, match_rules (client->unique_name ().c_str ())};
  end_client (client);
  release ();
  settle ();
  return delivery;
}

// malloc reports large blocks it obtained through mmap in hblkhd, apart from uordblks, so both are
// added.
size_t
heap_in_use ()
{
  const struct mallinfo2 info = mallinfo2 ();
  return info.uordblks + info.hblkhd;
}

/* Heap in use with the client following @n objects, minus before it. */
double
heap_with (Kind kind, guint n)
{
  release ();
  fill (n);
  settle ();
  const size_t before = heap_in_use ();
  double grown = 0;
  {
    auto client = make_client (kind);
    acquire ();
    if (!wait_until ([&] { return client->added == n; }))
      die ("the tree was not read");
    settle ();
    grown = static_cast<double> (heap_in_use ()) - static_cast<double> (before);
    end_client (client);
  }
  release ();
  settle ();
  return grown;
}

// Takes a copy because it sorts, leaving the samples in their measured order. An odd count gives
// the middle value, an even one the mean of the middle two: 4, 1, 3, 2 gives 2.5. No samples give
// 0.
double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  const size_t n = values.size ();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using Results = std::map<std::string, std::map<std::string, std::vector<double>>>;

// Writes every sample, not the medians, as an object of rows, each mapping a client to its array.
// Rows and clients come out in the sorted order of std::map. Names are written without escaping,
// so they must contain no quotes or backslashes.
void
write_json (const char *path, const Results &results)
{
  FILE *out = std::fopen (path, "w");
  if (out == nullptr)
    die ("cannot write the results");
  std::fprintf (out, "{\n");
  bool first_row = true;
  for (const auto &[row, sides] : results)
    {
      std::fprintf (out, "%s  \"%s\": {", first_row ? "" : ",\n", row.c_str ());
      first_row = false;
      bool first_side = true;
      for (const auto &[side, values] : sides)
        {
          std::fprintf (out, "%s\"%s\": [", first_side ? "" : ", ", side.c_str ());
          first_side = false;
          for (size_t i = 0; i < values.size (); i++)
            std::fprintf (out, "%s%.3f", i ? ", " : "", values[i]);
          std::fprintf (out, "]");
        }
      std::fprintf (out, "}");
    }
  std::fprintf (out, "\n}\n");
  std::fclose (out);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc != 3 || (g_strcmp0 (argv[1], "speed") != 0 && g_strcmp0 (argv[1], "heap") != 0 &&
                    g_strcmp0 (argv[1], "limits") != 0))
    {
      std::fprintf (stderr, "usage: %s speed|heap|limits JSON_OUT\n", argv[0]);
      return 2;
    }
  const bool speed = g_strcmp0 (argv[1], "speed") == 0;
  const bool limits = g_strcmp0 (argv[1], "limits") == 0;
  const char *reps_text = g_getenv ("HALVIX_BENCH_REPETITIONS");
  const int reps = reps_text != nullptr ? std::max (1, atoi (reps_text)) : 5;

  HalvixTestBus *bus = halvix_test_bus_new ();
  const char *log = g_getenv ("HALVIX_BENCH_BUS_LOG");
  halvix_test_bus_set_config_file (bus, limits ? HALVIX_BENCH_LIMITS_CONFIG : HALVIX_BENCH_BUS_CONFIG);
  halvix_test_bus_set_log_file (bus, log != nullptr ? log : "/dev/null");
  GError *error = nullptr;
  if (!halvix_test_bus_start (bus, &error))
    die (error->message);
  halvix_test_bus_use_as_system_bus (bus);
  const char *service_argv[] = {HALVIX_BENCH_TREE_SERVICE, nullptr};
  HalvixTestService *service = halvix_test_service_new (nullptr, kTreeControlName, service_argv);
  if (!halvix_test_service_start (service, &error))
    die (error->message);
  control = g_dbus_connection_new_for_address_sync (
      halvix_test_bus_get_address (bus),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (control == nullptr)
    die (error->message);

  /* GIO's and sd-bus's one-time setup, charged to nobody. */
  for (const Kind kind : kKinds)
    {
      burst_us (kind, 10);
      sync_tree (kind, 10);
    }

  /* On the stock limits: the clients whose cost in match rules does not
   * grow with the tree (the sd-bus client's 10,002 and the default
   * follower's 20,004 do not fit in 512). */
  const std::vector<Kind> kinds =
      limits ? std::vector<Kind>{Kind::library, Kind::library_full, Kind::library_full_default,
                                 Kind::gio, Kind::gdbus}
             : std::vector<Kind> (std::begin (kKinds), std::end (kKinds));

  /* HALVIX_BENCH_TREE_ONLY=library (or any other client's name) runs one
   * client, for a profiler. */
  const char *only = g_getenv ("HALVIX_BENCH_TREE_ONLY");
  Results results;
  for (int rep = 0; rep < reps; rep++)
    for (size_t k = 0; k < kinds.size (); k++)
      {
        const Kind kind = kinds[(k + static_cast<size_t> (rep)) % kinds.size ()];
        const char *side = kind_name (kind);
        if (only != nullptr && g_strcmp0 (only, side) != 0)
          continue;
        if (limits)
          {
            const Delivery delivery = deliver (kind, 10000, false, 20000);
            results["limits_objects_added/10000"][side].push_back (delivery.added);
            results["limits_signals_received/10000"][side].push_back (delivery.received);
            results["limits_match_rules/10000"][side].push_back (static_cast<double> (delivery.rules));
          }
        else if (speed)
          {
            /* HALVIX_BENCH_TREE_SYNC_ONLY=1: the sync rows alone, and
             * HALVIX_BENCH_TREE_SIGNALS_ONLY=1 the signal row alone, for a
             * profiler. */
            if (g_getenv ("HALVIX_BENCH_TREE_SIGNALS_ONLY") != nullptr)
              {
                results["signal_us_per_object/10000"][side].push_back (
                    deliver (kind, 10000, true).us_per_signal);
                std::fprintf (stderr, ".");
                continue;
              }
            if (g_getenv ("HALVIX_BENCH_TREE_SYNC_ONLY") == nullptr)
            for (const guint n : {1u, 1000u, 10000u})
              results["added_us_per_object/" + std::to_string (n)][side].push_back (
                  burst_us (kind, n));
            results["sync_ms/1"][side].push_back (sync_tree (kind, 1).ms);
            results["sync_ms/1000"][side].push_back (sync_tree (kind, 1000).ms);
            const SyncFigures figures = sync_tree (kind, 10000);
            results["sync_ms/10000"][side].push_back (figures.ms);
            results["match_rules/10000"][side].push_back (static_cast<double> (figures.rules));
            if (g_getenv ("HALVIX_BENCH_TREE_SYNC_ONLY") == nullptr)
              results["signal_us_per_object/10000"][side].push_back (
                  deliver (kind, 10000, true).us_per_signal);
          }
        else
          {
            const double empty = heap_with (kind, 0);
            const double full = heap_with (kind, 10000);
            results["heap_bytes_per_object/10000"][side].push_back ((full - empty) / 10000);
          }
        std::fprintf (stderr, ".");
      }
  std::fprintf (stderr, "\n");
  write_json (argv[2], results);
  for (const auto &[row, sides] : results)
    {
      std::printf ("%-30s", row.c_str ());
      for (const auto &[side, values] : sides)
        std::printf ("  %s %10.2f", side.c_str (), median (values));
      std::printf ("\n");
    }

  g_dbus_connection_close_sync (control, nullptr, nullptr);
  g_object_unref (control);
  halvix_test_service_kill (service, SIGTERM);
  halvix_test_service_free (service);
  halvix_test_bus_free (bus);
  return 0;
}
