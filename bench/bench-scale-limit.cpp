/* halvix-bench-scale-limit: on a bus with the system bus's default
 * limits, finds how many object paths a plugin can register before a
 * subscribed signal stops arriving, while every proxy is still made.
 *
 *   halvix-bench-scale-limit [JSON_OUT]
 *
 * Each probe registers n paths, subscribes every id from service-up, has
 * the service send one Tick on each path, and counts the ids that got
 * theirs. The limit is the largest n with nothing lost.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"
#include "bench-client.h"
#include "bench-plugins.h"

#include <cstdio>
#include <string>

#ifndef HALVIX_BENCH_LIMITS_CONFIG
#error "HALVIX_BENCH_LIMITS_CONFIG: path of bus-system-limits.conf, set by the build"
#endif

namespace {

constexpr int      kUpTimeoutMs = 30000;
constexpr guint32  kMaxIds = 8192;

struct Probe {
  guint32 n_ids = 0;
  guint   method_proxies = 0;
  guint   property_proxies = 0;
  guint   delivered = 0;
  gint64  match_rules = -1;  /* as the bus counts them; -1 when it does not say */
};

/* Match rules the bus holds for this process's connection. */
gint64
match_rules ()
{
  GVariant *reply = g_dbus_connection_call_sync (
      bench::system_bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
      g_variant_new ("(s)", g_dbus_connection_get_unique_name (bench::system_bus ())),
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

/* What the bus answers to one more match rule at the limit. */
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

struct Config {
  const char *name;
  bool        library;
  const char *property_interface;
};

template <typename Client>
Probe
run_probe (bench::CountingProducer &producer, guint32 n_ids, const char *property_interface,
           std::string *answer)
{
  Probe probe;
  probe.n_ids = n_ids;
  Client client (producer, n_ids, property_interface, true);
  if (!bench::wait_for (&client.up, kUpTimeoutMs))
    {
      std::fprintf (stderr, "the service did not come up\n");
      return probe;
    }
  probe.method_proxies = client.n_method_proxies ();
  probe.property_proxies = client.n_property_proxies ();
  probe.match_rules = match_rules ();
  if (answer != nullptr)
    *answer = add_match_answer ();
  bench::emit_each (n_ids);
  for (guint32 ticks : client.ticks)
    probe.delivered += ticks > 0;
  return probe;
}

Probe
probe (const Config &config, bench::CountingProducer &producer, guint32 n_ids,
       std::string *answer = nullptr)
{
  return config.library
             ? run_probe<bench::LibraryClient> (producer, n_ids, config.property_interface, answer)
             : run_probe<bench::ProxyClient> (producer, n_ids, config.property_interface, answer);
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
                "\"%s\": {\"ids\": %u, \"method_proxies\": %u, \"property_proxies\": %u, "
                "\"delivered\": %u, \"match_rules\": %" G_GINT64_FORMAT "}",
                key, p.n_ids, p.method_proxies, p.property_proxies, p.delivered, p.match_rules);
}

}  // namespace

int
main (int argc, char **argv)
{
  bench::PrivateBus bus;
  bench::EmitterService service;
  bench::start_bus_and_service (bus, service, HALVIX_BENCH_LIMITS_CONFIG);
  bench::acquire_name ();

  const Config configs[] = {
    { "library, with a property interface", true, bench::kPropertiesInterface },
    { "library, no property interface", true, nullptr },
    { "by hand, GDBusProxy pair per path", false, bench::kPropertiesInterface },
  };

  FILE *out = argc > 1 ? std::fopen (argv[1], "w") : stdout;
  if (out == nullptr)
    {
      std::perror (argv[1]);
      return 1;
    }
  std::fprintf (out, "{\"limit_config\": \"max_match_rules_per_connection=512\", \"probes\": [\n");

  bench::CountingProducer producer;
  bool first_config = true;
  for (const Config &config : configs)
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

      std::fprintf (out, "%s {\"config\": \"%s\", \"limit\": %u, ", first_config ? "" : ",",
                    config.name, good);
      print_probe (out, "at_limit", at_limit);
      std::fprintf (out, ", ");
      print_probe (out, "past_limit", past_limit);
      gchar *quoted = g_strescape (answer.c_str (), nullptr);
      std::fprintf (out, ", \"bus_answer_past_limit\": \"%s\"}\n", quoted);
      g_free (quoted);
      first_config = false;

      std::fprintf (stderr,
                    "%s: %u paths deliver every signal; at %u, %u of %u signals arrive with "
                    "%u method proxies made (bus: %" G_GINT64_FORMAT " match rules)\n",
                    config.name, good, bad, past_limit.delivered, bad,
                    past_limit.method_proxies, past_limit.match_rules);
    }
  std::fprintf (out, "]}\n");
  if (out != stdout)
    std::fclose (out);

  service.stop ();
  bus.stop ();
  return 0;
}
