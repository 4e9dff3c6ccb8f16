/* halvix-bench-tree: following an ObjectManager's tree, the library's
 * follower beside an sd-bus client doing the same work and GIO's
 * GDBusObjectManagerClient, in one run, on a private bus with the sd-bus
 * service halvix-bench-tree-service.
 *
 *   halvix-bench-tree speed|heap JSON_OUT
 *
 * speed: per object, the time from the service's first InterfacesAdded of
 *   a burst of 1, 1,000 and 10,000 objects to the client's last "added"
 *   callback; the time from the name's acquisition to the last "added" of
 *   a tree of 1,000 and of 10,000 read at appearance; the match rules the client's
 *   connection holds with 10,000 objects. Each repetition
 *   (HALVIX_BENCH_REPETITIONS, default 5) runs the four clients in a
 *   rotated order; medians are printed.
 * heap: heap in use per followed object (10,000 against 0), run with
 *   G_SLICE=always-malloc so that malloc sees every allocation.
 *
 * The clients:
 *  - library: a lean HalvixPluginDbus following kTreeRoot for
 *    kTreeInterface (every object gets an id, a record and lean proxies);
 *  - library-default: the same in the default proxy mode (each object's
 *    proxies read its properties and add their own match rules);
 *  - sd-bus: GetManagedObjects, one match on the ObjectManager's signals
 *    from the owner, a table of its own, and one per-path signal match
 *    for each object (added without waiting for the bus);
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

constexpr guint kTimeoutMs = 120000;

[[noreturn]] void
die (const char *what)
{
  std::fprintf (stderr, "halvix-bench-tree: %s\n", what);
  std::exit (1);
}

/* ---- The bus, the service and control --------------------------------------- */

GDBusConnection *control;  /* private: the shared connection is the library's */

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
void   fill (guint count) { control_call ("Fill", g_variant_new ("(u)", count)); }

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
wait_until (Done done)
{
  const HalvixTestConditionFunc check = [] (gpointer data) -> gboolean {
    return (*static_cast<Done *> (data)) () ? TRUE : FALSE;
  };
  return halvix_test_wait_until (check, &done, nullptr, kTimeoutMs, nullptr) != FALSE;
}

/* A round trip on each connection, then what they queued. */
void
settle ()
{
  for (int i = 0; i < 2; i++)
    {
      GVariant *reply = g_dbus_connection_call_sync (
          control, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
          "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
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

  guint  added = 0;
  guint  removed = 0;
  gint64 last_added_at = 0;

 protected:
  void on_added () { added++; last_added_at = g_get_monotonic_time (); }
};

/* The library: one plugin following the tree, in lean mode or the
 * default mode. */
class LibraryTree : public TreeClient {
 public:
  explicit LibraryTree (bool lean)
  {
    static const gpointer producer = nullptr;
    plugin_ = halvix_plugin_dbus_new (&producer);
    halvix_plugin_dbus_set_lean (plugin_, lean);
    halvix_plugin_dbus_setup_connection (plugin_, 0, kTreeServiceName, kTreeRoot, kTreeInterface,
                                         nullptr);
    const gchar *const interfaces[] = {kTreeInterface, nullptr};
    follower_ = halvix_plugin_dbus_follow_objects (plugin_, kTreeRoot, interfaces, 1, G_MAXINT - 1,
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

 private:
  static void on_object_added (HalvixPluginDbus *, int, const gchar *, GVariant *, gpointer self)
  {
    static_cast<LibraryTree *> (self)->on_added ();
  }
  static void on_object_removed (HalvixPluginDbus *, int, const gchar *, GVariant *, gpointer self)
  {
    static_cast<LibraryTree *> (self)->removed++;
  }

  HalvixPluginDbus *plugin_;
  guint             follower_;
};

/* sd-bus by hand. */
class SdbusTree : public TreeClient {
 public:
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
        const char *owner = nullptr;
        if (sd_bus_message_read (reply, "s", &owner) >= 0)
          appeared (owner);
        sd_bus_message_unref (reply);
      }
  }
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
    vanished ();
    owner_ = owner;
    const std::string rule = std::string ("type='signal',sender='") + owner + "',path='" +
                             kTreeRoot + "',interface='org.freedesktop.DBus.ObjectManager'";
    if (sd_bus_add_match_async (SdbusClient::bus (), &tree_slot_, rule.c_str (), on_tree_signal,
                                nullptr, this) < 0)
      die ("sd-bus AddMatch tree");
    if (sd_bus_call_method_async (SdbusClient::bus (), &call_slot_, owner, kTreeRoot,
                                  "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                  on_managed_objects, this, "") < 0)
      die ("sd-bus GetManagedObjects");
  }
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
    const std::string rule = "type='signal',sender='" + owner_ + "',path='" + path +
                             "',interface='" + kTreeInterface + "'";
    sd_bus_slot *slot = nullptr;
    if (sd_bus_add_match_async (SdbusClient::bus (), &slot, rule.c_str (), on_object_signal,
                                nullptr, this) < 0)
      die ("sd-bus AddMatch object");
    objects_.emplace (path, slot);
    on_added ();
  }
  void object_removed (const char *path)
  {
    const auto found = objects_.find (path);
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
  static int on_object_signal (sd_bus_message *, void *, sd_bus_error *) { return 0; }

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
    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync (
        g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
      die (error->message);
    g_dbus_connection_set_exit_on_close (connection_, FALSE);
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

enum class Kind { library, library_default, sdbus, gio };
constexpr Kind kKinds[] = {Kind::library, Kind::library_default, Kind::sdbus, Kind::gio};
const char *
kind_name (Kind kind)
{
  switch (kind)
    {
    case Kind::library: return "library";
    case Kind::library_default: return "library-default";
    case Kind::sdbus: return "sdbus";
    case Kind::gio: return "gio";
    }
  return "?";
}

std::unique_ptr<TreeClient>
make_client (Kind kind)
{
  switch (kind)
    {
    case Kind::library: return std::make_unique<LibraryTree> (true);
    case Kind::library_default: return std::make_unique<LibraryTree> (false);
    case Kind::sdbus: return std::make_unique<SdbusTree> ();
    case Kind::gio: return std::make_unique<GioTree> ();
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
  if (!wait_until ([&] {
        SdbusClient::drain ();
        return match_rules (name.c_str ()) <= 8;
      }))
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

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  const size_t n = values.size ();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using Results = std::map<std::string, std::map<std::string, std::vector<double>>>;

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
  if (argc != 3 || (g_strcmp0 (argv[1], "speed") != 0 && g_strcmp0 (argv[1], "heap") != 0))
    {
      std::fprintf (stderr, "usage: %s speed|heap JSON_OUT\n", argv[0]);
      return 2;
    }
  const bool speed = g_strcmp0 (argv[1], "speed") == 0;
  const char *reps_text = g_getenv ("HALVIX_BENCH_REPETITIONS");
  const int reps = reps_text != nullptr ? std::max (1, atoi (reps_text)) : 5;

  HalvixTestBus *bus = halvix_test_bus_new ();
  const char *log = g_getenv ("HALVIX_BENCH_BUS_LOG");
  halvix_test_bus_set_config_file (bus, HALVIX_BENCH_BUS_CONFIG);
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

  /* HALVIX_BENCH_TREE_ONLY=library (or sdbus, gio) runs one client, for a
   * profiler. */
  const char *only = g_getenv ("HALVIX_BENCH_TREE_ONLY");
  Results results;
  for (int rep = 0; rep < reps; rep++)
    for (size_t k = 0; k < std::size (kKinds); k++)
      {
        const Kind kind = kKinds[(k + static_cast<size_t> (rep)) % std::size (kKinds)];
        const char *side = kind_name (kind);
        if (only != nullptr && g_strcmp0 (only, side) != 0)
          continue;
        if (speed)
          {
            /* HALVIX_BENCH_TREE_SYNC_ONLY=1: the sync row alone, for a profiler. */
            if (g_getenv ("HALVIX_BENCH_TREE_SYNC_ONLY") == nullptr)
            for (const guint n : {1u, 1000u, 10000u})
              results["added_us_per_object/" + std::to_string (n)][side].push_back (
                  burst_us (kind, n));
            results["sync_ms/1000"][side].push_back (sync_tree (kind, 1000).ms);
            const SyncFigures figures = sync_tree (kind, 10000);
            results["sync_ms/10000"][side].push_back (figures.ms);
            results["match_rules/10000"][side].push_back (static_cast<double> (figures.rules));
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
