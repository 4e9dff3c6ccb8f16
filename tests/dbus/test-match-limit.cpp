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
using ::testing::IsEmpty;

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

/* Refused rules are the latest: a path loses its signals once its method
 * proxy's signal rule (its second of four) is refused. Lean mode loses
 * every path's signals with its last rule, and reports once when both of
 * its rules are refused. */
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

  if (lost == 0)
    {
      EXPECT_THAT (warnings.messages (), IsEmpty ());
    }
  else
    {
      EXPECT_THAT (warnings.messages (),
                   ElementsAre ("The bus refused match rules for " + service.bus_name () +
                                ": no signals will arrive from " + std::to_string (lost) +
                                " of its object paths "
                                "(org.freedesktop.DBus.Error.LimitsExceeded)"));
    }
}

/* What an appearance adds, its vanishing takes away again: the bus holds
 * the same rules after each of three reappearances, and none once the
 * plugin is gone. */
/* A route's rule the bus refuses would leave the route silent. */
class RouteRule : public MatchLimit {};

TEST_F (RouteRule, ARefusedRuleIsReported)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (service.ping ());  /* the rule check settles */
  drain_main_context ();
  fill_until_free (0);

  LogCapture warnings;
  ASSERT_NE (halvix_plugin_dbus_add_route (
                 plugin.get (), 1, kOtherInterface, "Changed",
                 [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *, gpointer) {},
                 nullptr, nullptr),
             0u);
  ASSERT_TRUE (wait_until ([&] { return !warnings.messages ().empty (); }, "the warning"));
  EXPECT_THAT (warnings.messages (),
               ElementsAre ("The bus refused a match rule for " + service.bus_name () +
                            ": routes on interface='org.halvix.Test.Other',member='Changed' "
                            "will hear nothing (org.freedesktop.DBus.Error.LimitsExceeded)"));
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
