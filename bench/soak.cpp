/* The soak: a plugin kept busy for a long time, to show that memory, file
 * descriptors and the bus's match rules stay flat. Not a test and not in
 * CI; scripts/soak.sh runs it in both proxy modes, fits the slopes and
 * draws the plot.
 *
 *   halvix-soak --mode default|lean [--cycles N] [--restarts N]
 *               [--registrations N] [--sample-every N] [--trim 1]
 *
 * A halvix::DbusPlugin on a private bus with the system bus's default
 * limits (bench/bus-system-limits.conf) follows 3 ids on 2 paths, with
 * signal and property routes. The service is a connection of this process
 * that answers calls from GDBus's worker thread, so that the plugin's
 * main context runs nothing but the plugin. Phases, in this order:
 *
 *  cycles         the service takes its name, the plugin sees it appear,
 *                 the service sends signals and a property change and
 *                 the plugin starts three calls (two answered at once,
 *                 one held), then the service releases the name with all
 *                 of that in flight, and the plugin sees it vanish;
 *  restarts       the bus is stopped (SIGTERM) and started again on the
 *                 same socket; the plugin reconnects (only when the
 *                 library has halvix_plugin_dbus_set_reconnect()), the
 *                 service comes back, signals and a call go through;
 *  registrations  while the service is up, an id is registered live on
 *                 a new path, waited for until it has its proxies, and
 *                 removed again (only when the library has
 *                 halvix_plugin_dbus_remove_connection()).
 *
 * Every --sample-every cycles (restarts count 1 each) it prints one CSV
 * line: phase,step,rss_kb,fds,match_rules,calls_in_flight,heap_kb. The match
 * rules are the bus's count (GetConnectionStats) for the plugin's
 * connection; heap_kb is the heap in use in every malloc arena. With
 * --trim 1, malloc_trim() gives malloc's free memory back before each
 * sample, so that the resident set shows what is kept, not what malloc
 * keeps for later.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <evhost.h>
#include <halvix-testkit.h>
#include <halvix.hpp>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kName[] = "org.halvix.Soak.Service";
constexpr char kInterface[] = "org.halvix.Soak.Methods";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
const char *const kPaths[] = {"/soak/1", "/soak/2"};

struct Options {
  bool     lean = false;
  unsigned cycles = 100000;
  unsigned restarts = 100;
  unsigned registrations = 10000;
  unsigned sample_every = 1000;
  bool     trim = false;  /* malloc_trim() before each sample */
};

/* The service: a connection of this process owning kName; its filter
 * answers in GDBus's worker thread. "Hang" calls are held until the next
 * release_held(). */
struct Service {
  GDBusConnection           *connection = nullptr;
  std::mutex                 lock;
  std::vector<GDBusMessage *> held;
};
Service service;

void
fail (const char *what, GError *error)
{
  std::fprintf (stderr, "halvix-soak: %s: %s\n", what, error != nullptr ? error->message : "?");
  std::exit (1);
}

void
answer (GDBusConnection *connection, GDBusMessage *reply)
{
  g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                  nullptr);
  g_object_unref (reply);
}

GDBusMessage *
serve (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char *member = g_dbus_message_get_member (message);
  if (g_strcmp0 (member, "Hang") == 0)
    {
      std::lock_guard<std::mutex> hold (service.lock);
      service.held.push_back (message);
      return nullptr;
    }
  GDBusMessage *reply = g_dbus_message_new_method_reply (message);
  if (g_strcmp0 (member, "GetAll") == 0)
    g_dbus_message_set_body (reply, g_variant_new_parsed ("({'Level': <uint32 0>},)"));
  else if (g_strcmp0 (member, "Get") == 0)
    g_dbus_message_set_body (reply, g_variant_new_parsed ("(<uint32 0>,)"));
  else if (g_strcmp0 (member, "Echo") == 0)
    g_dbus_message_set_body (reply, g_variant_new ("(s)", "echo"));
  answer (connection, reply);
  g_object_unref (message);
  return nullptr;
}

/* Answers the held calls, which the plugin has cancelled by now. */
void
release_held ()
{
  std::vector<GDBusMessage *> held;
  {
    std::lock_guard<std::mutex> hold (service.lock);
    held.swap (service.held);
  }
  for (GDBusMessage *message : held)
    {
      if (service.connection != nullptr && !g_dbus_connection_is_closed (service.connection))
        answer (service.connection, g_dbus_message_new_method_error_literal (
                                        message, "org.halvix.Soak.Error.Late", "too late"));
      g_object_unref (message);
    }
}

void
connect_service (const char *address)
{
  GError *error = nullptr;
  service.connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (service.connection == nullptr)
    fail ("the service could not connect", error);
  g_dbus_connection_add_filter (service.connection, serve, nullptr, nullptr);
}

void
bus_call (GDBusConnection *connection, const char *method, GVariant *args)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    fail (method, error);
  g_variant_unref (reply);
}

void
take_name ()
{
  bus_call (service.connection, "RequestName", g_variant_new ("(su)", kName, 0u));
}

void
release_name ()
{
  bus_call (service.connection, "ReleaseName", g_variant_new ("(s)", kName));
}

/* ---- Samples --------------------------------------------------------------- */

long
rss_kb ()
{
  long pages = 0, resident = 0;
  FILE *statm = std::fopen ("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf (statm, "%ld %ld", &pages, &resident) != 2)
    resident = -1;
  if (statm != nullptr)
    std::fclose (statm);
  return resident * (sysconf (_SC_PAGESIZE) / 1024);
}

/* The heap in use, every arena: what malloc got from the system, less what
 * it holds free, plus its mmapped blocks (malloc_info()'s totals). Apart
 * from the resident set, it tells memory kept from memory malloc keeps. */
long
heap_kb ()
{
  char *text = nullptr;
  std::size_t size = 0;
  FILE *out = open_memstream (&text, &size);
  if (out == nullptr)
    return -1;
  malloc_info (0, out);
  std::fclose (out);
  /* The totals follow the last arena's closing tag. */
  const char *totals = std::strstr (text, "</heap>");
  for (const char *next = totals; next != nullptr; next = std::strstr (next + 1, "</heap>"))
    totals = next;
  long long free_bytes = 0, mmapped = 0, system = 0, value = 0;
  for (const char *at = totals; at != nullptr && *at != '\0'; at = std::strchr (at + 1, '<'))
    {
      if (std::sscanf (at, "<total type=\"fast\" count=\"%*d\" size=\"%lld\"", &value) == 1 ||
          std::sscanf (at, "<total type=\"rest\" count=\"%*d\" size=\"%lld\"", &value) == 1)
        free_bytes += value;
      else if (std::sscanf (at, "<total type=\"mmap\" count=\"%*d\" size=\"%lld\"", &value) == 1)
        mmapped = value;
      else if (std::sscanf (at, "<system type=\"current\" size=\"%lld\"", &value) == 1)
        system = value;
    }
  std::free (text);
  return totals == nullptr ? -1 : static_cast<long> ((system - free_bytes + mmapped) / 1024);
}

int
open_fds ()
{
  int n = 0;
  DIR *dir = opendir ("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  while (const dirent *entry = readdir (dir))
    n += entry->d_name[0] != '.';
  closedir (dir);
  return n - 1; /* the directory's own */
}

/* The bus's count of the rules of @connection. */
long
match_rules (GDBusConnection *connection)
{
  if (connection == nullptr || g_dbus_connection_is_closed (connection))
    return -1;
  GVariant *stats = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
      g_variant_new ("(s)", g_dbus_connection_get_unique_name (connection)),
      G_VARIANT_TYPE ("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (stats == nullptr)
    return -1;
  GVariant *dict = g_variant_get_child_value (stats, 0);
  guint32 rules = 0;
  if (!g_variant_lookup (dict, "MatchRules", "u", &rules))
    rules = 0;
  g_variant_unref (dict);
  g_variant_unref (stats);
  return rules;
}

/* ---- The plugin ------------------------------------------------------------ */

struct Soak {
  Options                options;
  HalvixTestBus         *bus = nullptr;
  EvhostProducer        *producer = evhost_producer_new ();
  halvix::DbusPlugin<8> *plugin = nullptr;
  int                    ups = 0;
  int                    downs = 0;
  guint64                signals = 0;
  guint64                properties = 0;
  guint64                replies = 0;
  guint64                cancelled = 0;
  guint64                failed = 0;
  int                    ready = 0; /* live registrations with their proxies */
};

/* The connection whose rules are the plugin's: its own after a
 * reconnection, else GIO's shared one. */
GDBusConnection *
plugin_connection (Soak &soak)
{
  if (soak.plugin->c ()->connection != nullptr)
    return soak.plugin->c ()->connection;
  static GDBusConnection *shared = nullptr;
  if (shared != nullptr && g_dbus_connection_is_closed (shared))
    g_clear_object (&shared);
  if (shared == nullptr)
    shared = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return shared;
}

void
sample (Soak &soak, const char *phase, unsigned step)
{
  if (soak.options.trim)
    malloc_trim (0);
  std::printf ("%s,%u,%ld,%d,%ld,%zu,%ld\n", phase, step, rss_kb (), open_fds (),
               match_rules (plugin_connection (soak)), soak.plugin->calls_in_flight (), heap_kb ());
  std::fflush (stdout);
}

/* Runs the main context until *@counter reaches @n. */
void
spin_until (Soak &soak, int *counter, int n, const char *what)
{
  const gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
  while (*counter < n)
    {
      if (g_get_monotonic_time () > deadline)
        {
          std::fprintf (stderr, "halvix-soak: timed out waiting for %s (%d of %d)\n", what,
                        *counter, n);
          std::exit (1);
        }
      g_main_context_iteration (nullptr, TRUE);
    }
  (void) soak;
}

/* What each cycle sends while the service is up. */
void
traffic (Soak &soak)
{
  for (const char *path : kPaths)
    {
      g_dbus_connection_emit_signal (service.connection, nullptr, path, kInterface, "Tick",
                                     g_variant_new ("(u)", 1u), nullptr);
      g_dbus_connection_emit_signal (
          service.connection, nullptr, path, kProperties, "PropertiesChanged",
          g_variant_new_parsed ("(%s, {'Level': <uint32 1>}, @as [])", kInterface), nullptr);
    }
  Soak *s = &soak;
  for (const char *method : {"Echo", "Echo", "Hang"})
    {
      auto started = soak.plugin->call_async (1, method, [s] (halvix::Result<std::string> r) {
        if (r)
          s->replies++;
        else if (r.error ().matches (G_IO_ERROR, G_IO_ERROR_CANCELLED))
          s->cancelled++;
        else
          s->failed++;
      });
      if (!started)
        s->failed++;
    }
}

void
make_plugin (Soak &soak)
{
  soak.plugin = new halvix::DbusPlugin<8> (&soak.producer);
  halvix::DbusPlugin<8> &p = *soak.plugin;
  if (!p.set_lean (soak.options.lean))
    fail ("set_lean", nullptr);
#if HALVIX_SOAK_RESTARTS
  if (!halvix_plugin_dbus_set_reconnect (p.c (), TRUE))
    fail ("set_reconnect", nullptr);
#endif
  Soak *s = &soak;
#if HALVIX_SOAK_REGISTRATIONS
  if (!p.set_live (true))
    fail ("set_live", nullptr);
  p.on_ready ([s] (int, const halvix::Error &error) {
    if (error)
      s->failed++;
    s->ready++;
  });
#endif
  p.on_service_up ([s] { s->ups++; });
  p.on_service_down ([s] { s->downs++; });
  for (int id = 1; id <= 3; id++)
    {
      if (!p.on_signal (id, "Tick", [s] (std::uint32_t) { s->signals++; }))
        fail ("on_signal", nullptr);
      if (!p.on_property_changed (id, "Level", [s] (std::uint32_t) { s->properties++; }))
        fail ("on_property_changed", nullptr);
    }
  for (int id = 1; id <= 3; id++)
    if (!p.watch (id, kName, kPaths[id == 2 ? 1 : 0], kInterface, kProperties))
      fail ("watch", nullptr);
}

void
run_cycles (Soak &soak)
{
  for (unsigned cycle = 1; cycle <= soak.options.cycles; cycle++)
    {
      const int ups = soak.ups, downs = soak.downs;
      take_name ();
      spin_until (soak, &soak.ups, ups + 1, "service_up");
      traffic (soak);
      release_name ();
      spin_until (soak, &soak.downs, downs + 1, "service_down");
      release_held ();
      if (cycle % soak.options.sample_every == 0)
        sample (soak, "cycles", cycle);
    }
  /* Every call settles once the main context has run a little more. */
  take_name ();
  spin_until (soak, &soak.ups, soak.ups + 1, "service_up");
}

#if HALVIX_SOAK_RESTARTS
void
run_restarts (Soak &soak)
{
  for (unsigned restart = 1; restart <= soak.options.restarts; restart++)
    {
      const int ups = soak.ups;
      GError *error = nullptr;
      g_clear_object (&service.connection);
      if (!halvix_test_bus_restart (soak.bus, SIGTERM, &error))
        fail ("the bus did not restart", error);
      release_held ();
      connect_service (halvix_test_bus_get_address (soak.bus));
      take_name ();
      spin_until (soak, &soak.ups, ups + 1, "service_up after a restart");
      traffic (soak);
      if (restart % std::max (1u, soak.options.sample_every / 100) == 0)
        sample (soak, "restarts", restart);
    }
}
#endif

#if HALVIX_SOAK_REGISTRATIONS
void
run_registrations (Soak &soak)
{
  for (unsigned n = 1; n <= soak.options.registrations; n++)
    {
      /* Ids and paths come back every 64 registrations. */
      const int id = 1000 + static_cast<int> (n % 64);
      const std::string path = "/soak/live/" + std::to_string (n % 64);
      const int ready = soak.ready;
      if (!soak.plugin->watch (id, kName, path.c_str (), kInterface, kProperties))
        fail ("a live registration", nullptr);
      spin_until (soak, &soak.ready, ready + 1, "a live registration's proxies");
      if (!soak.plugin->remove (id))
        fail ("a removal", nullptr);
      if (n % soak.options.sample_every == 0)
        sample (soak, "registrations", n);
    }
}
#endif

unsigned
number (const char *text)
{
  return static_cast<unsigned> (std::strtoul (text, nullptr, 10));
}

}  // namespace

int
main (int argc, char **argv)
{
  Soak soak;
  for (int i = 1; i + 1 < argc; i += 2)
    {
      const std::string option = argv[i];
      if (option == "--mode")
        soak.options.lean = std::strcmp (argv[i + 1], "lean") == 0;
      else if (option == "--cycles")
        soak.options.cycles = number (argv[i + 1]);
      else if (option == "--restarts")
        soak.options.restarts = number (argv[i + 1]);
      else if (option == "--registrations")
        soak.options.registrations = number (argv[i + 1]);
      else if (option == "--trim")
        soak.options.trim = number (argv[i + 1]) != 0;
      else if (option == "--sample-every")
        soak.options.sample_every = std::max (1u, number (argv[i + 1]));
    }
  soak.bus = halvix_test_bus_new ();
  halvix_test_bus_set_config_file (soak.bus, HALVIX_SOAK_BUS_CONFIG);
  GError *error = nullptr;
  if (!halvix_test_bus_start (soak.bus, &error))
    fail ("the bus did not start", error);
  halvix_test_bus_use_as_system_bus (soak.bus);
  halvix_test_keep_process_on_bus_loss ();
  connect_service (halvix_test_bus_get_address (soak.bus));

  make_plugin (soak);
  std::printf ("phase,step,rss_kb,fds,match_rules,calls_in_flight,heap_kb\n");
  /* Settle, and sample the start: the plugin sees the name missing first. */
  spin_until (soak, &soak.downs, 1, "the first service_down");
  sample (soak, "cycles", 0);
  run_cycles (soak);
#if HALVIX_SOAK_RESTARTS
  run_restarts (soak);
#else
  std::fprintf (stderr, "halvix-soak: no restarts: the library has no "
                        "halvix_plugin_dbus_set_reconnect()\n");
#endif
#if HALVIX_SOAK_REGISTRATIONS
  run_registrations (soak);
#else
  std::fprintf (stderr, "halvix-soak: no live registrations: the library has no "
                        "halvix_plugin_dbus_remove_connection()\n");
#endif
  std::fprintf (stderr,
                "halvix-soak: %d appearances, %d vanishings, %llu signals, %llu property "
                "changes, %llu replies, %llu calls cancelled, %llu failed\n",
                soak.ups, soak.downs, static_cast<unsigned long long> (soak.signals),
                static_cast<unsigned long long> (soak.properties),
                static_cast<unsigned long long> (soak.replies),
                static_cast<unsigned long long> (soak.cancelled),
                static_cast<unsigned long long> (soak.failed));
  delete soak.plugin;
  for (int i = 0; i < 10; i++)
    g_main_context_iteration (nullptr, FALSE);
  release_held ();
  g_clear_object (&service.connection);
  evhost_producer_free (soak.producer);
  halvix_test_bus_free (soak.bus);
  return soak.failed == 0 ? 0 : 2;
}
