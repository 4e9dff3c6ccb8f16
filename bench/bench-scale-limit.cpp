/* halvix-bench-scale-limit: on a bus with the system bus's default
 * limits, finds how many object paths a client can register before a
 * subscribed signal stops arriving, and counts what each client costs on
 * the wire per registered path.
 *
 *   halvix-bench-scale-limit [JSON_OUT]
 *
 * Each probe registers n paths, subscribes every id from service-up, has
 * the service send one Tick on each path, and counts the ids that got
 * theirs. The limit is the largest n with nothing lost (up to kMaxIds).
 *
 * The wire counts: a monitor connection sees every method call the
 * client's connection sends from before the client exists until after its
 * service-up, and the bus's statistics give the match rules the
 * connection holds once the client is up; each client is counted with 1
 * and with 1 + kWireStep paths, so that the difference is per path.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"
#include "bench-client.h"
#include "bench-plugins.h"
#ifdef HALVIX_BENCH_SDBUS
#include "bench-sdbus.h"
#endif

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#ifndef HALVIX_BENCH_LIMITS_CONFIG
#error "HALVIX_BENCH_LIMITS_CONFIG: path of bus-system-limits.conf, set by the build"
#endif

namespace {

constexpr int      kUpTimeoutMs = 30000;
constexpr guint32  kMaxIds = 8192;
constexpr guint32  kWireStep = 100;
constexpr const char *kMarkerPath = "/org/halvix/BenchMarker";
constexpr const char *kSettlePath = "/org/halvix/BenchSettle";  /* not counted */

enum class Kind { kDefault, kLean, kByHand, kSdbus };

struct Config {
  const char *name;
  Kind        kind;
  const char *property_interface;
};

/* ---- The bus's own figures ---------------------------------------------- */

/* Match rules the bus holds for the connection unique_name. */
gint64
match_rules (const char *unique_name)
{
  GVariant *reply = g_dbus_connection_call_sync (
      bench::system_bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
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

/* What the bus answers to one more match rule on the GIO connection. */
std::string
add_match_answer ()
{
  const char *rule = "type='signal',interface='org.halvix.Probe',member='Probe'";
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bench::system_bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "AddMatch", g_variant_new ("(s)", rule), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply != nullptr)
    {
      g_variant_unref (reply);
      g_variant_unref (g_dbus_connection_call_sync (
          bench::system_bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RemoveMatch", g_variant_new ("(s)", rule), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      return "accepted";
    }
  std::string answer = error->message;
  g_error_free (error);
  return answer;
}

/* ---- Every kind of client, behind one face ------------------------------- */

/* Makes the client of config with n_ids paths, subscribed from service-up,
 * and hands it to fn. */
template <typename Fn>
auto
with_client (const Config &config, bench::CountingProducer &producer, guint32 n_ids, Fn fn)
{
  switch (config.kind)
    {
    case Kind::kDefault:
    case Kind::kLean:
      {
        bench::LibraryClient client (producer, n_ids, config.property_interface, true,
                                     config.kind == Kind::kLean);
        return fn (client);
      }
#ifdef HALVIX_BENCH_SDBUS
    case Kind::kSdbus:
      {
        bench::SdbusClient client (n_ids);
        return fn (client);
      }
#endif
    default:
      {
        bench::ProxyClient client (producer, n_ids, config.property_interface, true);
        return fn (client);
      }
    }
}

template <typename Client>
constexpr bool kIsSdbus =
#ifdef HALVIX_BENCH_SDBUS
    std::is_same_v<Client, bench::SdbusClient>;
#else
    false;
#endif

/* Paths the client follows: proxies made, or matches the bus took. */
template <typename Client>
guint
n_followed (const Client &client)
{
  if constexpr (kIsSdbus<Client>)
    return client.n_matches ();
  else
    return client.n_method_proxies ();
}

/* The unique name of the connection the clients of kind use. */
const char *
unique_name (Kind kind)
{
#ifdef HALVIX_BENCH_SDBUS
  if (kind == Kind::kSdbus)
    {
      const char *name = nullptr;
      sd_bus_get_unique_name (bench::SdbusClient::bus (), &name);
      return name;
    }
#endif
  (void) kind;
  return g_dbus_connection_get_unique_name (bench::system_bus ());
}

/* A method call from that connection that the monitor knows. */
void
send_marker (Kind kind)
{
#ifdef HALVIX_BENCH_SDBUS
  if (kind == Kind::kSdbus)
    {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_call_method (bench::SdbusClient::bus (), "org.freedesktop.DBus", kMarkerPath,
                          "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
      sd_bus_error_free (&error);
      return;
    }
#endif
  (void) kind;
  bench::ping_bus (kMarkerPath);
}

/* ---- The signal ceiling ------------------------------------------------- */

struct Probe {
  guint32     n_ids = 0;
  guint       followed = 0;
  guint       delivered = 0;
  gint64      match_rules = -1;  /* as the bus counts them; -1 when it does not say */
  std::string warning;           /* the last warning logged during the probe */
};

/* Warnings of the library (and GIO) while a probe runs. */
std::string last_warning;

void
on_warning (const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  last_warning = message;
  std::fprintf (stderr, "warning: %s\n", message);
}

Probe
probe (const Config &config, bench::CountingProducer &producer, guint32 n_ids,
       std::string *answer = nullptr)
{
  return with_client (config, producer, n_ids, [&] (auto &client) {
    using Client = std::remove_reference_t<decltype (client)>;
    Probe p;
    p.n_ids = n_ids;
    last_warning.clear ();
    if (!bench::wait_for (&client.up, kUpTimeoutMs))
      {
        std::fprintf (stderr, "%s: the service did not come up\n", config.name);
        return p;
      }
    p.followed = n_followed (client);
    p.match_rules = match_rules (unique_name (config.kind));
    if (answer != nullptr && !kIsSdbus<Client>)
      *answer = add_match_answer ();
    bench::emit_each (n_ids);
#ifdef HALVIX_BENCH_SDBUS
    if constexpr (kIsSdbus<Client>)
      bench::SdbusClient::drain ();
#endif
    for (guint32 ticks : client.ticks)
      p.delivered += ticks > 0;
    /* The library checks its rules after service-up without blocking, so
     * its warning past the limit may come some round trips later. */
    if (answer != nullptr && config.kind != Kind::kByHand && !kIsSdbus<Client>)
      bench::wait_until ([] { return !last_warning.empty (); }, 5000);
    p.warning = last_warning;
    return p;
  });
}

bool
complete (const Probe &p)
{
  return p.delivered == p.n_ids;
}

void
print_probe (FILE *out, const char *key, const Probe &p)
{
  std::fprintf (out,
                "\"%s\": {\"ids\": %u, \"followed\": %u, \"delivered\": %u, "
                "\"match_rules\": %" G_GINT64_FORMAT "}",
                key, p.n_ids, p.followed, p.delivered, p.match_rules);
}

void
find_ceiling (FILE *out, const Config &config, bench::CountingProducer &producer, bool first)
{
  /* Double until something is lost, then halve the gap. */
  guint32 good = 0, bad = 0;
  for (guint32 n = 16; n <= kMaxIds; n *= 2)
    {
      if (!complete (probe (config, producer, n)))
        {
          bad = n;
          break;
        }
      good = n;
    }
  while (bad != 0 && bad - good > 1)
    {
      const guint32 mid = good + (bad - good) / 2;
      (complete (probe (config, producer, mid)) ? good : bad) = mid;
    }

  const Probe at_limit = good != 0 ? probe (config, producer, good) : Probe ();
  std::string answer;
  const Probe past_limit = bad != 0 ? probe (config, producer, bad, &answer) : Probe ();

  std::fprintf (out, "%s {\"config\": \"%s\", \"limit\": %u, \"capped\": %s, ", first ? "" : ",",
                config.name, good, bad == 0 ? "true" : "false");
  print_probe (out, "at_limit", at_limit);
  std::fprintf (out, ", ");
  print_probe (out, "past_limit", past_limit);
  gchar *quoted = g_strescape (answer.c_str (), nullptr);
  gchar *warning = g_strescape (past_limit.warning.c_str (), nullptr);
  std::fprintf (out, ", \"bus_answer_past_limit\": \"%s\", \"warning_past_limit\": \"%s\"}\n",
                quoted, warning);
  g_free (warning);
  g_free (quoted);

  if (bad == 0)
    std::fprintf (stderr, "%s: %u paths (the probe's cap) deliver every signal (bus: %"
                  G_GINT64_FORMAT " match rules)\n", config.name, good, at_limit.match_rules);
  else
    std::fprintf (stderr,
                  "%s: %u paths deliver every signal; at %u, %u of %u signals arrive with "
                  "%u paths followed (bus: %" G_GINT64_FORMAT " match rules)\n",
                  config.name, good, bad, past_limit.delivered, bad, past_limit.followed,
                  past_limit.match_rules);
}

/* ---- On the wire -------------------------------------------------------- */

/* A monitor connection that counts the method calls one sender makes,
 * by interface and member, between two of its markers. Runs in the
 * monitor connection's worker thread. */
class WireMonitor {
 public:
  /* Check ok () after construction. */
  explicit WireMonitor (const char *address)
  {
    GError *error = nullptr;
    g_mutex_init (&lock_);
    connection_ = g_dbus_connection_new_for_address_sync (
        address,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
      {
        std::fprintf (stderr, "monitor: %s\n", error->message);
        g_error_free (error);
        return;
      }
    g_dbus_connection_set_exit_on_close (connection_, FALSE);
    filter_ = g_dbus_connection_add_filter (connection_, on_message, this, nullptr);
    const char *rules[] = { "type='method_call'", nullptr };
    GVariant *reply = g_dbus_connection_call_sync (
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new ("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    if (reply == nullptr)
      {
        std::fprintf (stderr, "monitor: BecomeMonitor: %s\n", error->message);
        g_error_free (error);
        return;
      }
    g_variant_unref (reply);
    ok_ = true;
  }

  ~WireMonitor ()
  {
    if (connection_ != nullptr)
      {
        g_dbus_connection_remove_filter (connection_, filter_);
        g_dbus_connection_close_sync (connection_, nullptr, nullptr);
        g_object_unref (connection_);
      }
    g_mutex_clear (&lock_);
  }

  bool ok () const { return ok_; }

  WireMonitor (const WireMonitor &) = delete;
  WireMonitor &operator= (const WireMonitor &) = delete;

  /* Forgets the counts and watches sender from its next marker on. */
  void
  watch (const char *sender)
  {
    g_mutex_lock (&lock_);
    sender_ = sender;
    counts_.clear ();
    g_mutex_unlock (&lock_);
    markers_ = 0;
  }

  /* Waits until the monitor has seen n markers of the sender. */
  bool
  wait_markers (int n)
  {
    return bench::wait_until ([&] { return markers_.load () >= n; }, kUpTimeoutMs);
  }

  std::map<std::string, guint>
  counts ()
  {
    g_mutex_lock (&lock_);
    std::map<std::string, guint> copy = counts_;
    g_mutex_unlock (&lock_);
    return copy;
  }

 private:
  static GDBusMessage *
  on_message (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer user_data)
  {
    auto *self = static_cast<WireMonitor *> (user_data);
    if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    self->count (message);
    /* A monitor only listens: no call it sees reaches GIO's dispatch,
     * which would answer it. */
    g_object_unref (message);
    return nullptr;
  }

  void
  count (GDBusMessage *message)
  {
    g_mutex_lock (&lock_);
    if (g_strcmp0 (g_dbus_message_get_sender (message), sender_.c_str ()) == 0)
      {
        if (g_strcmp0 (g_dbus_message_get_path (message), kMarkerPath) == 0)
          {
            markers_++;
            g_main_context_wakeup (nullptr);
          }
        else if (markers_ == 1 &&
                 g_strcmp0 (g_dbus_message_get_destination (message), bench::kControlName) != 0 &&
                 g_strcmp0 (g_dbus_message_get_path (message), kSettlePath) != 0)
          {
            std::string key = std::string (g_dbus_message_get_interface (message)) + "." +
                              g_dbus_message_get_member (message);
            if (g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
              key += " (no reply expected)";
            counts_[key]++;
          }
      }
    g_mutex_unlock (&lock_);
  }

  GDBusConnection              *connection_ = nullptr;
  guint                         filter_ = 0;
  bool                          ok_ = false;
  GMutex                        lock_;
  std::string                   sender_;
  std::map<std::string, guint>  counts_;
  std::atomic<int>              markers_{ 0 };
};

struct Wire {
  gint64                        match_rules = -1;
  std::map<std::string, guint>  calls;
};

/* Lets what the GIO connection has under way end: the library checks its
 * match rules after service-up, with an AddMatch whose answer it awaits
 * in the main context, then a RemoveMatch. */
void
settle ()
{
  for (int i = 0; i < 3; i++)
    {
      bench::ping_bus (kSettlePath);
      halvix_test_drain_main_context ();
    }
}

/* From before the client exists (the name not owned) until after its
 * service-up, every id subscribed, and what it did next has settled. */
Wire
wire_of (WireMonitor &monitor, const Config &config, bench::CountingProducer &producer,
         guint32 n_ids)
{
  bench::release_name ();
  settle ();
  const char *sender = unique_name (config.kind);
  const gint64 rules_before = match_rules (sender);
  monitor.watch (sender);
  send_marker (config.kind);
  if (!monitor.wait_markers (1))
    {
      std::fprintf (stderr, "%s: the monitor saw no marker\n", config.name);
      return Wire ();
    }
  return with_client (config, producer, n_ids, [&] (auto &client) {
    Wire wire;
    if (!bench::wait_for (&client.down, kUpTimeoutMs))
      std::fprintf (stderr, "%s: no first vanishing\n", config.name);
    bench::acquire_name ();
    if (!bench::wait_for (&client.up, kUpTimeoutMs))
      {
        std::fprintf (stderr, "%s: the service did not come up\n", config.name);
        return wire;
      }
    settle ();
    send_marker (config.kind);
    if (!monitor.wait_markers (2))
      {
        std::fprintf (stderr, "%s: the monitor saw no second marker\n", config.name);
        return wire;
      }
    wire.calls = monitor.counts ();
    const gint64 rules = match_rules (sender);
    wire.match_rules = rules >= 0 && rules_before >= 0 ? rules - rules_before : -1;
    return wire;
  });
}

void
print_wire (FILE *out, const Config &config, const Wire &one, const Wire &many, bool first)
{
  std::fprintf (out, "%s {\"config\": \"%s\", \"paths\": [1, %u], \"match_rules\": [%"
                G_GINT64_FORMAT ", %" G_GINT64_FORMAT "], \"calls\": [",
                first ? "" : ",", config.name, 1 + kWireStep, one.match_rules, many.match_rules);
  const Wire *both[] = { &one, &many };
  for (int i = 0; i < 2; i++)
    {
      std::fprintf (out, "%s{", i == 0 ? "" : ", ");
      bool first_call = true;
      for (const auto &[key, n] : both[i]->calls)
        {
          std::fprintf (out, "%s\"%s\": %u", first_call ? "" : ", ", key.c_str (), n);
          first_call = false;
        }
      std::fprintf (out, "}");
    }
  std::fprintf (out, "]}\n");
}

}  // namespace

int
main (int argc, char **argv)
{
  bench::BenchBus bus (HALVIX_BENCH_LIMITS_CONFIG);
  bench::acquire_name ();
  g_log_set_handler (nullptr, G_LOG_LEVEL_WARNING, on_warning, nullptr);

  const Config configs[] = {
    { "library, with a property interface", Kind::kDefault, bench::kPropertiesInterface },
    { "library, no property interface", Kind::kDefault, nullptr },
    { "library in lean mode, with a property interface", Kind::kLean,
      bench::kPropertiesInterface },
    { "library in lean mode, no property interface", Kind::kLean, nullptr },
    { "by hand, GDBusProxy pair per path", Kind::kByHand, bench::kPropertiesInterface },
#ifdef HALVIX_BENCH_SDBUS
    { "sd-bus client, one match per path", Kind::kSdbus, nullptr },
#endif
  };

  FILE *out = argc > 1 ? std::fopen (argv[1], "w") : stdout;
  if (out == nullptr)
    {
      std::perror (argv[1]);
      return 1;
    }
  std::fprintf (out, "{\"limit_config\": \"max_match_rules_per_connection=512\", "
                     "\"max_ids\": %u, \"probes\": [\n", kMaxIds);

  bench::CountingProducer producer;
  bool first = true;
  for (const Config &config : configs)
    {
      find_ceiling (out, config, producer, first);
      first = false;
    }

  std::fprintf (out, "], \"wire\": [\n");
  {
    WireMonitor monitor (bus.address ());
    first = true;
    for (const Config &config : configs)
      {
        if (!monitor.ok ())
          break;
        const Wire one = wire_of (monitor, config, producer, 1);
        const Wire many = wire_of (monitor, config, producer, 1 + kWireStep);
        print_wire (out, config, one, many, first);
        first = false;
      }
  }
  bench::release_name ();
  std::fprintf (out, "]}\n");
  if (out != stdout)
    std::fclose (out);

  return 0;
}
