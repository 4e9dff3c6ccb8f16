/* Reconnection after a lost bus: the plugin notices its connection close,
 * waits for the system bus's socket to be made again, connects, and
 * watches its name anew, as at its first registration.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvix::dbus {

/* Touched in the plugin's main context only; the one handler that may run
 * elsewhere ("closed", in the context that made the connection) reads only
 * its own data. */
struct Reconnection {
  GMainContext    *context = nullptr;    /* the plugin's, from the watch's first report */
  GDBusConnection *bus = nullptr;        /* the watch's connection, until it closes */
  gulong           closed_handler = 0;
  GSource         *loss = nullptr;       /* a loss the watch reported, to handle */
  bool             up = false;           /* the name has an owner */
  bool             quiet_vanish = false; /* a renewed watch's first "no owner" is no news */

  /* While the bus is away. */
  bool                        waiting = false;
  std::vector<GFileMonitor *> monitors;
  std::vector<std::string>    socket_names;  /* the socket's file name, per monitor */
  GSource                    *retry = nullptr;
  GCancellable               *attempt = nullptr;
  bool                        again = false;  /* the socket changed during the attempt */
};

namespace {

/* ---- The connection of the reconnected plugins ---------------------------- */

/* Addresses without a socket file to watch are tried this often. */
constexpr guint kRetrySeconds = 5;

/* GIO hands out its closed shared connection for as long as anybody holds
 * it, and hosts are told to hold it; so the reconnected plugins of a
 * process share a connection of their own, which, not being from
 * g_bus_get(), does not raise SIGTERM when it closes. */
G_LOCK_DEFINE_STATIC (shared_bus);
GWeakRef shared_bus_ref;  /* zero-filled static storage is a valid GWeakRef */

GDBusConnection *
shared_bus_get ()
{
  auto *bus = static_cast<GDBusConnection *> (g_weak_ref_get (&shared_bus_ref));
  if (bus != nullptr && g_dbus_connection_is_closed (bus))
    g_clear_object (&bus);
  return bus;
}

/* Offers a new connection; returns a reference to the one to use: @bus,
 * unless another plugin's attempt won meanwhile. */
GDBusConnection *
shared_bus_offer (GDBusConnection *bus)
{
  G_LOCK (shared_bus);
  GDBusConnection *current = shared_bus_get ();
  if (current == nullptr)
    {
      g_weak_ref_set (&shared_bus_ref, bus);
      current = G_DBUS_CONNECTION (g_object_ref (bus));
    }
  G_UNLOCK (shared_bus);
  if (current != bus)
    g_dbus_connection_close (bus, nullptr, nullptr, nullptr);
  return current;
}

/* ---- Where the bus comes back ----------------------------------------------- */

std::string
unescape_address_value (const char *value)
{
  std::string out;
  for (const char *c = value; *c != '\0'; c++)
    {
      if (c[0] == '%' && g_ascii_isxdigit (c[1]) && g_ascii_isxdigit (c[2]))
        {
          out += static_cast<char> (g_ascii_xdigit_value (c[1]) * 16 + g_ascii_xdigit_value (c[2]));
          c += 2;
        }
      else
        out += *c;
    }
  return out;
}

/* The socket files of @address: its unix:path entries. */
std::vector<std::string>
socket_paths (const gchar *address)
{
  std::vector<std::string> paths;
  gchar **entries = g_strsplit (address, ";", 0);
  for (gchar **entry = entries; *entry != nullptr; entry++)
    {
      if (!g_str_has_prefix (*entry, "unix:"))
        continue;
      gchar **pairs = g_strsplit (*entry + strlen ("unix:"), ",", 0);
      for (gchar **pair = pairs; *pair != nullptr; pair++)
        if (g_str_has_prefix (*pair, "path=") && (*pair)[strlen ("path=")] != '\0')
          paths.push_back (unescape_address_value (*pair + strlen ("path=")));
      g_strfreev (pairs);
    }
  g_strfreev (entries);
  return paths;
}

/* Read anew each time: the address may change while the bus is away. */
gchar *
system_bus_address ()
{
  return g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
}

/* ---- Waiting ------------------------------------------------------------------ */

void try_connect (PluginState *state);
void note_connection (PluginState *state, GDBusConnection *bus);

/* Runs @f with the plugin's context as the thread-default one, so that
 * what it starts (monitors, connections, the watch) reports there. */
template <class F>
void
in_plugin_context (const Reconnection *r, const F &f)
{
  g_main_context_push_thread_default (r->context);
  f ();
  g_main_context_pop_thread_default (r->context);
}

void
on_socket_changed (GFileMonitor *monitor, GFile *file, GFile *, GFileMonitorEvent event,
                   gpointer data)
{
  auto *state = static_cast<PluginState *> (data);
  const Reconnection *r = state->reconnection;
  switch (event)
    {
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:  /* the bus's chmod, once it listens */
    case G_FILE_MONITOR_EVENT_CHANGED:
      break;
    default:
      return;
    }
  const auto found = std::find (r->monitors.begin (), r->monitors.end (), monitor);
  if (found == r->monitors.end ())
    return;
  gchar *base = g_file_get_basename (file);
  const bool ours = r->socket_names[static_cast<std::size_t> (found - r->monitors.begin ())] == base;
  g_free (base);
  if (ours)
    try_connect (state);
}

void
stop_waiting (Reconnection *r)
{
  for (GFileMonitor *monitor : r->monitors)
    {
      g_signal_handlers_disconnect_matched (monitor, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                            reinterpret_cast<gpointer> (on_socket_changed),
                                            nullptr);
      g_file_monitor_cancel (monitor);
      g_object_unref (monitor);
    }
  r->monitors.clear ();
  r->socket_names.clear ();
  if (r->retry != nullptr)
    {
      g_source_destroy (r->retry);
      g_clear_pointer (&r->retry, g_source_unref);
    }
  if (r->attempt != nullptr)
    {
      g_cancellable_cancel (r->attempt);
      g_clear_object (&r->attempt);
    }
  r->again = false;
  r->waiting = false;
}

/* Watches the directory of each socket file of the system bus's address
 * (inotify: nothing wakes but a change there); an address without one is
 * tried on a slow timer. Then tries once: the bus may be back already. */
void
start_waiting (PluginState *state)
{
  Reconnection *r = state->reconnection;
  r->waiting = true;
  gchar *address = system_bus_address ();
  const std::vector<std::string> paths =
      address != nullptr ? socket_paths (address) : std::vector<std::string> ();
  g_free (address);
  for (const std::string &path : paths)
    {
      gchar *dir_name = g_path_get_dirname (path.c_str ());
      GFile *dir = g_file_new_for_path (dir_name);
      g_free (dir_name);
      GFileMonitor *monitor = nullptr;
      in_plugin_context (r, [&] {
        monitor = g_file_monitor_directory (dir, G_FILE_MONITOR_NONE, nullptr, nullptr);
      });
      g_object_unref (dir);
      if (monitor == nullptr)
        continue;
      g_signal_connect (monitor, "changed", G_CALLBACK (on_socket_changed), state);
      r->monitors.push_back (monitor);
      gchar *base = g_path_get_basename (path.c_str ());
      r->socket_names.emplace_back (base);
      g_free (base);
    }
  if (r->monitors.empty ())
    {
      r->retry = g_timeout_source_new_seconds (kRetrySeconds);
      g_source_set_callback (
          r->retry,
          [] (gpointer data) -> gboolean {
            try_connect (static_cast<PluginState *> (data));
            return G_SOURCE_CONTINUE;
          },
          state, nullptr);
      g_source_attach (r->retry, r->context);
    }
  try_connect (state);
}

/* The plugin has a bus again: it watches its name as at its first
 * registration. The watch's first report, when the name has no owner, is
 * not news: service_down ran at the loss. */
void
reconnected (PluginState *state, GDBusConnection *bus)
{
  Reconnection *r = state->reconnection;
  HalvixPluginDbus *plugin = state->plugin;
  stop_waiting (r);
  note_connection (state, bus);
  plugin->connection = bus;
  r->quiet_vanish = true;
  in_plugin_context (r, [&] { plugin->watcher_id = watch_name_on (plugin, bus); });
}

struct Attempt {
  PluginState  *state;
  GCancellable *cancellable;
};

void
on_attempt_done (GObject *, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Attempt> attempt (static_cast<Attempt *> (data));
  PluginState *state = attempt->state;
  GDBusConnection *bus = g_dbus_connection_new_for_address_finish (result, nullptr);
  if (state->plugin != nullptr && !g_cancellable_is_cancelled (attempt->cancellable))
    {
      Reconnection *r = state->reconnection;
      g_clear_object (&r->attempt);
      if (bus != nullptr)
        {
          GDBusConnection *shared = shared_bus_offer (bus);
          reconnected (state, shared);
          g_object_unref (shared);
        }
      else if (std::exchange (r->again, false))
        try_connect (state);  /* the socket changed meanwhile: it may listen now */
    }
  if (bus != nullptr)
    g_object_unref (bus);
  g_object_unref (attempt->cancellable);
  state_unref (state);
}

/* One attempt at a time; a change of the socket during one asks for
 * another. */
void
try_connect (PluginState *state)
{
  Reconnection *r = state->reconnection;
  if (r->attempt != nullptr)
    {
      r->again = true;
      return;
    }
  if (GDBusConnection *shared = shared_bus_get ())
    {
      reconnected (state, shared);
      g_object_unref (shared);
      return;
    }
  gchar *address = system_bus_address ();
  if (address == nullptr)
    return;
  r->attempt = g_cancellable_new ();
  auto *attempt = new Attempt{state_ref (state), G_CANCELLABLE (g_object_ref (r->attempt))};
  in_plugin_context (r, [&] {
    g_dbus_connection_new_for_address (
        address,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt->cancellable, on_attempt_done, attempt);
  });
  g_free (address);
}

/* ---- Noticing the loss ------------------------------------------------------------ */

void handle_loss (PluginState *state, GDBusConnection *lost);

/* A loss to handle in the plugin's context. */
struct Loss {
  PluginState     *state;
  GDBusConnection *bus;  /* a reference; NULL when the watch had no connection */
};

void
loss_free (gpointer data)
{
  auto *loss = static_cast<Loss *> (data);
  if (loss->bus != nullptr)
    g_object_unref (loss->bus);
  state_unref (loss->state);
  delete loss;
}

gboolean
run_loss (gpointer data)
{
  const auto *loss = static_cast<const Loss *> (data);
  PluginState *state = loss->state;
  if (state->plugin == nullptr)
    return G_SOURCE_REMOVE;
  Reconnection *r = state->reconnection;
  if (r->loss != nullptr && g_main_current_source () == r->loss)
    g_clear_pointer (&r->loss, g_source_unref);
  handle_loss (state, loss->bus);
  return G_SOURCE_REMOVE;
}

/* The data of the "closed" handler. It runs in the context that made the
 * connection, maybe another thread's: it reads nothing else. */
struct ClosedWatch {
  PluginState  *state;
  GMainContext *context;
};

void
closed_watch_free (gpointer data, GClosure *)
{
  auto *watch = static_cast<ClosedWatch *> (data);
  state_unref (watch->state);
  g_main_context_unref (watch->context);
  delete watch;
}

void
on_bus_closed (GDBusConnection *bus, gboolean, GError *, gpointer data)
{
  const auto *watch = static_cast<const ClosedWatch *> (data);
  if (g_main_context_is_owner (watch->context))
    {
      PluginState *state = state_ref (watch->state);
      handle_loss (state, bus);
      state_unref (state);
      return;
    }
  g_main_context_invoke_full (
      watch->context, G_PRIORITY_DEFAULT, run_loss,
      new Loss{state_ref (watch->state), G_DBUS_CONNECTION (g_object_ref (bus))}, loss_free);
}

void
forget_connection (Reconnection *r)
{
  if (r->bus == nullptr)
    return;
  g_signal_handler_disconnect (r->bus, r->closed_handler);
  r->closed_handler = 0;
  g_clear_object (&r->bus);
}

/* Remembers the connection the watch reports on, to notice it close. */
void
note_connection (PluginState *state, GDBusConnection *bus)
{
  Reconnection *r = state->reconnection;
  if (r->context == nullptr)
    r->context = g_main_context_ref_thread_default ();
  if (bus == nullptr || bus == r->bus)
    return;
  forget_connection (r);
  r->bus = G_DBUS_CONNECTION (g_object_ref (bus));
  r->closed_handler = g_signal_connect_data (
      bus, "closed", G_CALLBACK (on_bus_closed),
      new ClosedWatch{state_ref (state), g_main_context_ref (r->context)}, closed_watch_free,
      static_cast<GConnectFlags> (0));
}

/* The bus went, or was never there: the watch ends, the name has no owner
 * (service_down runs unless the watch reported that already), and the
 * plugin waits. @lost is the connection that closed, NULL when the watch
 * had none. */
void
handle_loss (PluginState *state, GDBusConnection *lost)
{
  Reconnection *r = state->reconnection;
  if (r->waiting || lost != r->bus)
    return;  /* handled already, or an earlier connection's */
  HalvixPluginDbus *plugin = state->plugin;
  forget_connection (r);
  if (plugin->watcher_id != 0)
    g_bus_unwatch_name (std::exchange (plugin->watcher_id, 0u));
  if (std::exchange (r->up, false))
    {
      state_ref (state);
      end_appearance (state);  /* runs service_down, which may end the plugin */
      const bool gone = state->plugin == nullptr;
      state_unref (state);
      if (gone)
        return;
    }
  plugin->connection = nullptr;
  start_waiting (state);
}

}  // namespace

/* ---- What the name watch reports ---------------------------------------------------- */

void
reconnection_appeared (PluginState *state, GDBusConnection *connection)
{
  Reconnection *r = state->reconnection;
  if (r == nullptr)
    return;
  note_connection (state, connection);
  r->up = true;
  r->quiet_vanish = false;
}

/* Returns whether the vanishing is news for service_down. */
bool
reconnection_vanished (PluginState *state, GDBusConnection *connection)
{
  Reconnection *r = state->reconnection;
  if (r == nullptr)
    return true;
  note_connection (state, connection);
  const bool news = r->up || !r->quiet_vanish;
  r->up = false;
  r->quiet_vanish = false;
  /* GIO reports a lost bus, or none at all, without a connection. The
   * loss is handled from an idle: the watch ends there, not inside its
   * own report. */
  if ((connection == nullptr || g_dbus_connection_is_closed (connection)) && r->loss == nullptr)
    {
      r->loss = g_idle_source_new ();
      g_source_set_priority (r->loss, G_PRIORITY_DEFAULT);
      g_source_set_callback (
          r->loss, run_loss,
          new Loss{state_ref (state),
                   r->bus != nullptr ? G_DBUS_CONNECTION (g_object_ref (r->bus)) : nullptr},
          loss_free);
      g_source_attach (r->loss, r->context);
    }
  return news;
}

void
reconnection_free (PluginState *state)
{
  Reconnection *r = std::exchange (state->reconnection, nullptr);
  if (r == nullptr)
    return;
  stop_waiting (r);
  forget_connection (r);
  if (r->loss != nullptr)
    {
      g_source_destroy (r->loss);
      g_source_unref (r->loss);
    }
  if (r->context != nullptr)
    g_main_context_unref (r->context);
  delete r;
}

}  // namespace halvix::dbus

HALVIX_EXPORT gboolean
halvix_plugin_dbus_set_reconnect (HalvixPluginDbus *plugin, gboolean reconnect)
{
  using namespace halvix::dbus;
  if (plugin->bus_name != nullptr)
    return FALSE;
  PluginState *state = ensure_state (plugin);
  if (reconnect && state->reconnection == nullptr)
    state->reconnection = new Reconnection;
  else if (!reconnect)
    reconnection_free (state);
  return TRUE;
}
