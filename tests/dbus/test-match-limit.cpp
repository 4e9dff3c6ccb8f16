/* Match rules the bus refuses: a bus with room for 64 rules per connection,
 * this process's connection filled up to a chosen number of free rules
 * before the plugin registers. The warning must name the bus name and the
 * number of paths whose signals do not arrive, and appear exactly when some
 * do not.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

HALVIX_TEST_SYSTEM_BUS ("bus-few-rules.conf");

namespace {

constexpr guint kLimit = 64;
constexpr unsigned kPaths = 6;

/* Rules a healthy registration of kPaths paths costs: the name watch's,
 * and per path 2 for the method proxy and 2 for the property proxy, or the
 * two lean subscriptions (property changes, then signals). */
guint
rules_needed ()
{
  return lean_mode () ? 3 : 1 + 4 * kPaths;
}

GDBusConnection *
shared_bus ()
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_object_unref (bus); /* the harness keeps one */
  return bus;
}

/* The bus's count of this connection's rules; a reply also means every
 * rule sent before has been handled. */
guint
rules_held ()
{
  GDBusConnection *bus = shared_bus ();
  GError *error = nullptr;
  GVariant *stats = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
      "GetConnectionStats", g_variant_new ("(s)", g_dbus_connection_get_unique_name (bus)),
      G_VARIANT_TYPE ("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (stats == nullptr)
    {
      ADD_FAILURE () << "GetConnectionStats: " << error->message;
      g_error_free (error);
      return 0;
    }
  GVariant *dict = g_variant_get_child_value (stats, 0);
  guint32 rules = 0;
  EXPECT_TRUE (g_variant_lookup (dict, "MatchRules", "u", &rules));
  g_variant_unref (dict);
  g_variant_unref (stats);
  return rules;
}

void
ignore_signal (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *, gpointer)
{
}

struct LimitCase {
  const char *what;
  int         spare;          /* free rules beyond rules_needed (), may be negative */
  unsigned    lost_default;   /* paths without signals, per mode */
  unsigned    lost_lean;
};

void
PrintTo (const LimitCase &c, std::ostream *os)
{
  *os << c.what;
}

/* "id 3", "ids 3, 5", "ids 0-5", as the warning lists them. */
std::string
ids_text (const std::set<int> &ids)
{
  std::vector<int> v (ids.begin (), ids.end ());
  std::string text = v.size () == 1 ? "id " : "ids ";
  for (std::size_t i = 0; i < v.size ();)
    {
      std::size_t j = i;
      while (j + 1 < v.size () && v[j + 1] == v[j] + 1)
        j++;
      text += (i > 0 ? ", " : "") + std::to_string (v[i]) + (j > i ? "-" + std::to_string (v[j]) : "");
      i = j + 1;
    }
  return text;
}

/* The start of the warning for @n refused rules. */
std::string
refused_head (guint n, const std::string &bus_name)
{
  return "The bus refused " + std::to_string (n) + (n == 1 ? " match rule" : " match rules") +
         " for " + bus_name + " (org.freedesktop.DBus.Error.LimitsExceeded): ";
}

/* Refused rules are the latest: a path loses its signals once its method
 * proxy's signal rule (its second of four) is refused. Lean mode loses
 * every path's signals with its last rule. Every refused rule is in the
 * one warning, also the property proxies' that cost no routed signal. */
const LimitCase kLimitCases[] = {
    {"RoomToSpare", 1, 0, 0},
    {"ExactlyFull", 0, 0, 0},
    {"OneShort", -1, 0, kPaths},   /* default: only the last property proxy's own rule */
    {"TwoShort", -2, 0, kPaths},   /* default: the last property proxy's rules */
    {"SevenShort", -7, 2, kPaths},
};

class MatchLimit : public ::testing::TestWithParam<LimitCase> {
 protected:
  MainContextScope context;
  ServiceProcess   service{ServiceProcess::Options{"", kPaths, ""}};
  ModePlugin       plugin;
  std::vector<guint> fillers;

  void SetUp () override { ASSERT_TRUE (service.start ()); }

  /* Room for the service's reaping watch, and for the next test. */
  void TearDown () override
  {
    plugin.destroy ();
    for (guint id : fillers)
      g_dbus_connection_signal_unsubscribe (shared_bus (), id);
    fillers.clear ();
  }

  void fill_until_free (guint free_rules)
  {
    const guint held = rules_held ();
    ASSERT_LE (held + free_rules, kLimit);
    for (guint i = held + free_rules; i < kLimit; i++)
      {
        const std::string member = "Filler" + std::to_string (fillers.size ());
        fillers.push_back (g_dbus_connection_signal_subscribe (
            shared_bus (), nullptr, "org.halvix.Test.Filler", member.c_str (),
            "/", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr));
      }
    ASSERT_EQ (rules_held (), kLimit - free_rules);
  }
};

TEST_P (MatchLimit, OneWarningCountsThePathsWhoseSignalsDoNotArrive)
{
  const LimitCase &c = GetParam ();
  const unsigned lost = lean_mode () ? c.lost_lean : c.lost_default;
  fill_until_free (static_cast<guint> (std::max (0, static_cast<int> (rules_needed ()) + c.spare)));

  LogCapture warnings;
  for (unsigned i = 0; i < kPaths; i++)
    ASSERT_TRUE (plugin.add (static_cast<int> (i), service.bus_name (), object_path (i)));
  plugin.on_up = [] (RecordingPlugin &p) {
    for (unsigned i = 0; i < kPaths; i++)
      EXPECT_TRUE (halvix_plugin_dbus_setup_signal (p.get (), static_cast<int> (i), "Tick", nullptr));
  };
  ASSERT_TRUE (plugin.wait_ups (1));
  if (lost > 0)
    {
      ASSERT_TRUE (wait_until ([&] { return !warnings.messages ().empty (); }, "the warning"));
    }
  /* The check takes at most one round trip to the bus per lost path, and
   * one more; each rules_held () is one. */
  for (unsigned i = 0; i <= kPaths + 1; i++)
    {
      rules_held ();
      drain_main_context ();
    }

  for (unsigned i = 0; i < kPaths; i++)
    ASSERT_TRUE (service.emit_counted (object_path (i), kMethodInterface, "Tick", 1));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  std::set<int> heard;
  for (const auto &s : plugin.signals)
    heard.insert (s.id);
  EXPECT_EQ (heard.size (), kPaths - lost);

  const auto refused = static_cast<guint> (
      c.spare >= 0 ? 0 : std::min (-c.spare, lean_mode () ? 2 : 4 * static_cast<int> (kPaths)));
  if (refused == 0)
    {
      EXPECT_THAT (warnings.messages (), IsEmpty ());
      return;
    }
  /* One warning: how many rules, the bus's reason, what is lost for which
   * ids (the ids not heard, exactly), and a rule refused. */
  ASSERT_THAT (warnings.messages (), SizeIs (1));
  const std::string &warning = warnings.messages ()[0];
  EXPECT_THAT (warning, StartsWith (refused_head (refused, service.bus_name ())));
  std::set<int> unheard;
  for (unsigned i = 0; i < kPaths; i++)
    if (heard.count (static_cast<int> (i)) == 0)
      unheard.insert (static_cast<int> (i));
  const std::string signals_lost = std::string ("no signals of ") + kMethodInterface + " for ";
  if (lost > 0)
    {
      EXPECT_THAT (warning, HasSubstr (signals_lost + ids_text (unheard) + ";"));
    }
  else
    {
      EXPECT_THAT (warning, Not (HasSubstr (signals_lost)));
    }
  EXPECT_THAT (warning, HasSubstr ("; the first refused: type='signal',sender='"));
}

/* Records registered while the service is up get their proxies later;
 * their refused rules are reported as the appearance's are, naming the
 * ids that hear nothing. Lean live registrations need no rule. */
TEST_F (MatchLimit, RefusedRulesOfRecordsRegisteredLaterAreReported)
{
  ASSERT_TRUE (halvix_plugin_dbus_set_live (plugin.get (), TRUE));
  ASSERT_TRUE (plugin.add (0, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 0, "Tick", nullptr));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  /* Room for the next two paths' rules and the method proxy's property
   * rule of the third: paths 3 to 5 lose their signals. */
  fill_until_free (2 * 4 + 1);

  LogCapture warnings;
  guint ready = 0;
  halvix_plugin_dbus_set_ready_func (
      plugin.get (),
      [] (HalvixPluginDbus *, int, const GError *error, gpointer data) {
        EXPECT_EQ (error, nullptr);
        (*static_cast<guint *> (data))++;
      },
      &ready, nullptr);
  for (unsigned i = 1; i < kPaths; i++)
    ASSERT_TRUE (plugin.add (static_cast<int> (i), service.bus_name (), object_path (i)));
  ASSERT_TRUE (wait_until ([&] { return ready == kPaths - 1; }, "the ready reports"));
  ASSERT_TRUE (service.ping ());  /* the bus answered every rule before */
  drain_main_context ();
  for (unsigned i = 1; i < kPaths; i++)
    ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), static_cast<int> (i), "Tick", nullptr));
  for (unsigned i = 0; i < kPaths; i++)
    ASSERT_TRUE (service.emit_counted (object_path (i), kMethodInterface, "Tick", 1));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  std::set<int> heard;
  for (const auto &s : plugin.signals)
    heard.insert (s.id);
  if (lean_mode ())
    {
      EXPECT_EQ (heard.size (), kPaths);
      EXPECT_THAT (warnings.messages (), IsEmpty ());
      return;
    }
  std::set<int> unheard;
  for (unsigned i = 0; i < kPaths; i++)
    if (heard.count (static_cast<int> (i)) == 0)
      unheard.insert (static_cast<int> (i));
  EXPECT_EQ (unheard.size (), 3u);
  /* The proxies of one burst answer together: one warning. */
  ASSERT_THAT (warnings.messages (), SizeIs (1));
  EXPECT_THAT (warnings.messages ()[0], StartsWith (refused_head (11, service.bus_name ())));
  EXPECT_THAT (warnings.messages ()[0],
               HasSubstr (std::string ("no signals of ") + kMethodInterface + " for " +
                          ids_text (unheard) + ";"));
}

/* What an appearance adds, its vanishing takes away again: the bus holds
 * the same rules after each of three reappearances, and none once the
 * plugin is gone. */
/* A route's rule the bus refuses would leave the route silent. */
class RouteRule : public MatchLimit {};

TEST_F (RouteRule, ARefusedRuleIsReportedAndTheRouteIsNotReady)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (service.ping ());  /* the appearance's rules are answered */
  drain_main_context ();
  fill_until_free (0);

  LogCapture warnings;
  const auto quiet = [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *,
                         gpointer) {};
  const guint route = halvix_plugin_dbus_add_route (plugin.get (), 1, kOtherInterface, "Changed",
                                                    quiet, nullptr, nullptr);
  ASSERT_NE (route, 0u);
  /* A second route on the rule shares the refusal and the warning. */
  const guint second = halvix_plugin_dbus_add_route (plugin.get (), 1, kOtherInterface, "Changed",
                                                     quiet, nullptr, nullptr);
  std::vector<std::string> ready;
  const auto record = [] (HalvixPluginDbus *, guint number, const GError *error, gpointer data) {
    static_cast<std::vector<std::string> *> (data)->push_back (
        std::to_string (number) + " " +
        (error != nullptr ? g_quark_to_string (error->domain) + std::string (" ") +
                                std::to_string (error->code)
                          : "ok"));
  };
  ASSERT_TRUE (halvix_plugin_dbus_route_when_ready (plugin.get (), route, record, &ready, nullptr));
  ASSERT_TRUE (wait_until ([&] { return !ready.empty (); }, "the route's answer"));
  ASSERT_TRUE (wait_until ([&] { return !warnings.messages ().empty (); }, "the warning"));
  const std::string error = g_quark_to_string (G_DBUS_ERROR) + std::string (" ") +
                            std::to_string (G_DBUS_ERROR_LIMITS_EXCEEDED);
  EXPECT_THAT (ready, ElementsAre (std::to_string (route) + " " + error));
  EXPECT_THAT (warnings.messages (),
               ElementsAre (refused_head (1, service.bus_name ()) +
                            "no signals for routes on interface='org.halvix.Test.Other',"
                            "member='Changed' for id 1 (routes " + std::to_string (route) + "-" +
                            std::to_string (second) + "); the first refused: type='signal',"
                            "sender='" + name_owner (service.bus_name ()) +
                            "',interface='org.halvix.Test.Other',member='Changed'"));
  /* Asked again later, the answer is known: at the next iteration. */
  ready.clear ();
  ASSERT_TRUE (halvix_plugin_dbus_route_when_ready (plugin.get (), second, record, &ready, nullptr));
  EXPECT_THAT (ready, IsEmpty ());
  drain_main_context ();
  EXPECT_THAT (ready, ElementsAre (std::to_string (second) + " " + error));
}

TEST (Rules, AppearancesDoNotAccumulateRules)
{
  MainContextScope context;
  ServiceProcess service{ServiceProcess::Options{"", kPaths, ""}};
  ASSERT_TRUE (service.start ());
  const guint before = rules_held ();
  {
    ModePlugin plugin;
    for (unsigned i = 0; i < kPaths; i++)
      ASSERT_TRUE (plugin.add (static_cast<int> (i), service.bus_name (), object_path (i)));
    std::vector<guint> held;
    for (int round = 1; round <= 4; round++)
      {
        ASSERT_TRUE (plugin.wait_ups (round));
        /* The rule check's own rule is gone after its round trip. */
        for (int i = 0; i < 3; i++)
          {
            rules_held ();
            drain_main_context ();
          }
        held.push_back (rules_held () - before);
        ASSERT_TRUE (service.release_name ());
        ASSERT_TRUE (plugin.wait_downs (round));
        ASSERT_TRUE (service.acquire_name ());
      }
    EXPECT_EQ (held, std::vector<guint> (4, rules_needed ()));
    ASSERT_TRUE (plugin.wait_ups (5));
  }
  EXPECT_EQ (rules_held (), before);
}

/* A vanishing takes the appearance's rules at once: the next appearance
 * may never come. Only the name watch's rule stays. */
TEST (Rules, AfterAVanishingOnlyTheNameWatchsRuleRemains)
{
  MainContextScope context;
  ServiceProcess service{ServiceProcess::Options{"", kPaths, ""}};
  ASSERT_TRUE (service.start ());
  const guint before = rules_held ();
  ModePlugin plugin;
  for (unsigned i = 0; i < kPaths; i++)
    ASSERT_TRUE (plugin.add (static_cast<int> (i), service.bus_name (), object_path (i)));
  ASSERT_TRUE (plugin.wait_ups (1));
  for (int i = 0; i < 3; i++)
    {
      rules_held ();
      drain_main_context ();
    }
  EXPECT_EQ (rules_held () - before, rules_needed ());
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (plugin.wait_downs (1));
  EXPECT_EQ (rules_held () - before, 1u);
}

INSTANTIATE_TEST_SUITE_P (Cases, MatchLimit, ::testing::ValuesIn (kLimitCases),
                          [] (const auto &p) { return std::string (p.param.what); });

}  // namespace
