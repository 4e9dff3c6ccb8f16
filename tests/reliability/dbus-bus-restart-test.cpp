/* The bus daemon dies under a plugin that reconnects, by SIGTERM (the
 * socket is removed) and by SIGKILL (a dead socket file is left), and
 * comes back at once, after 2 s or never: service_down runs once at the
 * loss, service_up at the next appearance, and from then on proxies,
 * subscriptions, calls and signals work as after a first registration,
 * each signal delivered once. Ending the plugin while it waits is clean.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "reliability.h"

#include <halvix.hpp>

#include <glib/gstdio.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace ht = halvix::test;
using namespace halvix::reliability;
using Echoed = std::tuple<std::string, std::int32_t, halvix::ObjectPath>;

HALVIX_TEST_SYSTEM_BUS (ht::kBusConfig);

/* Iterates the thread-default main context for @ms. */
void
pump (guint ms)
{
  bool done = false;
  GSource *timer = g_timeout_source_new (ms);
  g_source_set_callback (
      timer,
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  GMainContext *context = g_main_context_ref_thread_default ();
  g_source_attach (timer, context);
  while (!done)
    g_main_context_iteration (context, TRUE);
  g_source_destroy (timer);
  g_source_unref (timer);
  g_main_context_unref (context);
}

/* A round trip to the bus on @connection: whatever the bus sent before is
 * queued once this returns. */
void
bus_round_trip (GDBusConnection *connection)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE (reply, nullptr);
  g_variant_unref (reply);
  ht::drain_main_context ();
}

/* The match rules the bus holds for @connection. */
guint
match_rules (GDBusConnection *connection)
{
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
      g_variant_new ("(s)", g_dbus_connection_get_unique_name (connection)),
      G_VARIANT_TYPE ("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    {
      ADD_FAILURE () << "GetConnectionStats failed";
      return 0;
    }
  GVariant *stats = g_variant_get_child_value (reply, 0);
  guint rules = 0;
  EXPECT_TRUE (g_variant_lookup (stats, "MatchRules", "u", &rules));
  g_variant_unref (stats);
  g_variant_unref (reply);
  return rules;
}

/* The socket file of the system bus's address. */
std::string
socket_file ()
{
  const std::string address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string prefix = "unix:path=";
  EXPECT_EQ (address.rfind (prefix, 0), 0u) << address;
  return address.substr (prefix.size (), address.find (',') - prefix.size ());
}

/* Ids 1 and 2, on objects 0 and 1, answer calls and property reads, and
 * one signal on each path arrives once, at its own id. */
void
expect_working (ht::ModePlugin &plugin, ht::ServiceProcess &service, int number)
{
  for (const int id : { 1, 2 })
    {
      EXPECT_EQ (echo (plugin.get (), id, number).reply,
                 "('ping', " + std::to_string (number) + ", objectpath '" +
                     ht::object_path (static_cast<unsigned> (id - 1)) + "')");
      EXPECT_EQ (get_name (plugin.get (), id).reply,
                 "(<'Object" + std::to_string (id - 1) + "'>,)");
    }
  const std::size_t before = plugin.signals.size ();
  for (const unsigned object : { 0u, 1u })
    {
      ASSERT_TRUE (service.emit (ht::object_path (object), ht::kMethodInterface, "Changed",
                                 g_variant_new ("(ss)", "n", std::to_string (number).c_str ())));
    }
  ASSERT_TRUE (plugin.wait_signals (before + 2));
  ASSERT_TRUE (service.ping ());
  ht::drain_main_context ();
  ASSERT_EQ (plugin.signals.size (), before + 2) << "a signal was delivered twice";
  EXPECT_EQ (plugin.signals[before].id + plugin.signals[before + 1].id, 3);
}

constexpr int kNever = -1;

enum class End { kDestroy, kDeinit };

struct RestartCase {
  const char *name;
  int         signal;
  int         back_after_ms;  /* kNever: the bus stays away until the plugin ended */
  bool        service_first;  /* the service is back before the plugin reconnects */
  int         restarts;
  End         end = End::kDestroy;  /* when the bus stays away */
  bool        service_gone_first = false;  /* the name has no owner at the loss */
};

const RestartCase kCases[] = {
  { "SigtermBackAtOnceServiceFirst", SIGTERM, 0, true, 1 },
  { "SigkillBackAtOnceServiceLaterTwice", SIGKILL, 0, false, 2 },
  { "SigtermBackAfter2sServiceLater", SIGTERM, 2000, false, 1 },
  { "SigkillBackAfter2sServiceFirst", SIGKILL, 2000, true, 1 },
  { "SigtermNeverDestroyedWhileWaiting", SIGTERM, kNever, false, 1, End::kDestroy },
  { "SigkillNeverDeinitWhileWaiting", SIGKILL, kNever, false, 1, End::kDeinit },
  { "SigtermBackAtOnceServiceGoneBeforeTheLoss", SIGTERM, 0, false, 1, End::kDestroy, true },
};

class BusRestart : public ::testing::TestWithParam<RestartCase> {
 protected:
  ~BusRestart () override
  {
    /* The environment's bus, for the next test. */
    if (!ht::system_bus ().running ())
      {
        EXPECT_TRUE (ht::system_bus ().start ());
      }
  }

  EvhostProducer *producer_ = nullptr;
};

TEST_P (BusRestart, PluginReconnectsAndWorksAsAfterAFirstRegistration)
{
  const RestartCase &c = GetParam ();
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  ASSERT_TRUE (halvix_plugin_dbus_set_reconnect (plugin.get (), TRUE));
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
  ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
  ASSERT_TRUE (plugin.add (2, service.bus_name (), ht::object_path (1)));
  ASSERT_FALSE (halvix_plugin_dbus_set_reconnect (plugin.get (), FALSE)) << "fixed by now";
  ASSERT_TRUE (plugin.wait_ups (1));
  expect_working (plugin, service, 0);

  std::vector<std::string> reports{ "up" };
  for (int round = 1; round <= c.restarts; round++)
    {
      SCOPED_TRACE ("restart " + std::to_string (round));
      if (c.service_gone_first)
        {
          service.kill (SIGKILL);
          ASSERT_TRUE (plugin.wait_downs (round));
        }
      ht::system_bus ().stop (c.signal);
      if (c.service_gone_first)
        {
          /* Only the connection's closing tells the loss. */
          ASSERT_TRUE (ht::wait_until ([&] { return plugin->watcher_id == 0; },
                                       "the plugin to notice the loss"));
        }
      ASSERT_TRUE (plugin.wait_downs (round));
      reports.emplace_back ("down");
      service.kill (SIGKILL);  /* it ended with its bus */
      if (round == 1)
        {
          ASSERT_TRUE (plugin.add (3, service.bus_name (), ht::object_path (2)));
        }

      if (c.back_after_ms == kNever)
        {
          pump (100);
          EXPECT_EQ (plugin->watcher_id, 0u);
          EXPECT_EQ (plugin->connection, nullptr);
          if (c.end == End::kDestroy)
            plugin.destroy ();
          else
            {
              /* The storage starts afresh: nothing of the wait is left. */
              producer_ = plugin.producer ();
              halvix_plugin_dbus_deinit (plugin.get ());
              halvix_plugin_dbus_init (plugin.get (), &producer_);
            }
          /* A wait that outlived the plugin would now reconnect, and a
           * watch would find the service. */
          ASSERT_TRUE (ht::system_bus ().start ());
          ASSERT_TRUE (service.start ());
          pump (200);
          EXPECT_EQ (plugin.reports, reports);
          return;
        }

      if (c.back_after_ms > 0)
        {
          pump (static_cast<guint> (c.back_after_ms));
          EXPECT_EQ (plugin->watcher_id, 0u) << "connected to no bus";
        }
      ASSERT_TRUE (ht::system_bus ().start ());
      if (c.service_first)
        {
          ASSERT_TRUE (service.start ());
        }
      else
        {
          ASSERT_TRUE (ht::wait_until ([&] { return plugin->watcher_id != 0; },
                                       "the plugin to reconnect"));
          ASSERT_NE (plugin->connection, nullptr);
          EXPECT_FALSE (g_dbus_connection_get_exit_on_close (plugin->connection));
          /* The new watch has reported the name unowned, quietly. */
          bus_round_trip (plugin->connection);
          EXPECT_EQ (plugin.reports, reports) << "a second service_down for one loss";
          ASSERT_TRUE (service.start ());
        }
      ASSERT_TRUE (plugin.wait_ups (round + 1));
      reports.emplace_back ("up");
      bus_round_trip (plugin->connection);
      EXPECT_EQ (plugin.reports, reports);
      expect_working (plugin, service, round);
      EXPECT_EQ (echo (plugin.get (), 3, round).reply,
                 "('ping', " + std::to_string (round) + ", objectpath '" + ht::object_path (2) +
                     "')")
          << "registered while the bus was away";

      /* Nothing watches the socket while the bus is up. */
      EXPECT_EQ (g_chmod (socket_file ().c_str (), 0777), 0);
      pump (100);
      EXPECT_EQ (plugin.reports, reports) << "the plugin connected again to a live bus";
    }

  /* Nothing of the lost connections or of the waits is left on the new
   * one: after a vanishing, only the name watch's rule remains. */
  service.kill (SIGKILL);
  ASSERT_TRUE (plugin.wait_downs (c.restarts + 1));
  bus_round_trip (plugin->connection);
  EXPECT_EQ (match_rules (plugin->connection), 1u);
  EXPECT_TRUE (not_connected (echo (plugin.get (), 1, 9)));
}

/* A plugin in a thread of its own, while GIO's shared connection belongs
 * to this thread: the loss is told in this thread's context only (the
 * name had no owner then, so the name watch says nothing), and the plugin
 * reconnects in its own. */
TEST_F (BusRestart, PluginInAThreadOfItsOwnNoticesTheLossAndReconnects)
{
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());  /* makes GIO's shared connection here */
  std::atomic<int> ups{ 0 }, downs{ 0 }, signals{ 0 };
  std::atomic<bool> stop{ false };
  GMainContext *context = g_main_context_new ();
  std::thread driver ([&] {
    g_main_context_push_thread_default (context);
    {
      ht::ModePlugin plugin;
      EXPECT_TRUE (halvix_plugin_dbus_set_reconnect (plugin.get (), TRUE));
      plugin.on_up = [&] (ht::RecordingPlugin &p) {
        subscribe_all (p.get (), "Changed");
        bus_round_trip (p->connection);  /* the proxy's rule is in place */
        ups++;
        g_main_context_wakeup (nullptr);  /* this thread's waits */
      };
      plugin.on_down = [&] (ht::RecordingPlugin &) {
        downs++;
        g_main_context_wakeup (nullptr);
      };
      plugin.on_signal = [&] (ht::RecordingPlugin &, int, GVariant *) {
        signals++;
        g_main_context_wakeup (nullptr);
      };
      EXPECT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
      while (!stop)
        g_main_context_iteration (context, TRUE);
    }
    while (g_main_context_iteration (context, FALSE))
      {
      }
    g_main_context_pop_thread_default (context);
  });
  const auto emit_and_wait = [&] (int n) {
    EXPECT_TRUE (service.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                               g_variant_new ("(ss)", "k", "v")));
    EXPECT_TRUE (ht::wait_until ([&] { return signals >= n; }, "the signal"));
  };

  EXPECT_TRUE (ht::wait_until ([&] { return ups == 1; }, "service_up"));
  emit_and_wait (1);
  service.kill (SIGKILL);
  EXPECT_TRUE (ht::wait_until ([&] { return downs == 1; }, "service_down"));
  ht::system_bus ().stop (SIGKILL);
  pump (100);
  EXPECT_TRUE (ht::system_bus ().start ());
  EXPECT_TRUE (service.start ());
  EXPECT_TRUE (ht::wait_until ([&] { return ups == 2; }, "service_up after the restart"));
  emit_and_wait (2);
  EXPECT_TRUE (service.ping ());
  pump (100);
  EXPECT_EQ (downs, 1);
  EXPECT_EQ (signals, 2);

  stop = true;
  g_main_context_wakeup (context);
  driver.join ();
  g_main_context_unref (context);
}

/* Counts the GetNameOwner calls for one name that a connection sends. */
struct OwnerQueries {
  std::string      name;
  std::atomic<int> sent{ 0 };
  static GDBusMessage *filter (GDBusConnection *, GDBusMessage *message, gboolean incoming,
                               gpointer data)
  {
    auto *self = static_cast<OwnerQueries *> (data);
    GVariant *body = g_dbus_message_get_body (message);
    if (!incoming && g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0 (g_dbus_message_get_member (message), "GetNameOwner") == 0 && body != nullptr &&
        g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
      {
        const gchar *asked = nullptr;
        g_variant_get (body, "(&s)", &asked);
        if (self->name == asked)
          self->sent++;
      }
    return message;
  }
};

/* A late report of an old connection's loss after the plugin has a new
 * one. Plugin A runs in a thread of its own, held still from just before
 * the bus goes until plugin B, in this thread (whose context GIO's shared
 * connection reports its closing in), has reconnected. A then finds its
 * name watch's vanishing, the closed connection's report and, queued by
 * the vanishing, its own second report of the same loss; the first loss
 * it handles reconnects it at once on B's connection. The second report
 * names the old connection: it must not end the new watch (which would
 * ask the bus for the name's owner again). */
TEST_F (BusRestart, ALateReportOfTheOldConnectionsLossLeavesTheNewWatchAlone)
{
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());  /* GIO's shared connection reports here */
  ht::ModePlugin b;
  ASSERT_TRUE (halvix_plugin_dbus_set_reconnect (b.get (), TRUE));
  ASSERT_TRUE (b.add (1, ht::unique_bus_name (), ht::object_path (0)));
  ASSERT_TRUE (b.wait_downs (1));  /* its name has no owner */

  std::mutex lock;
  std::condition_variable changed;
  bool hold = false, held = false, stop = false;
  std::atomic<int> ups{ 0 }, downs{ 0 };
  std::atomic<bool> watching{ false }, settled{ false };
  GMainContext *context = g_main_context_new ();
  std::thread driver ([&] {
    g_main_context_push_thread_default (context);
    {
      ht::ModePlugin a;
      EXPECT_TRUE (halvix_plugin_dbus_set_reconnect (a.get (), TRUE));
      a.on_up = [&] (ht::RecordingPlugin &) { ups++; };
      a.on_down = [&] (ht::RecordingPlugin &) { downs++; };
      EXPECT_TRUE (a.add (1, service.bus_name (), ht::object_path (0)));
      for (;;)
        {
          {
            std::unique_lock<std::mutex> guard (lock);
            if (stop)
              break;
            if (hold)
              {
                held = true;
                changed.notify_all ();
                changed.wait (guard, [&] { return !hold || stop; });
                held = false;
                if (stop)
                  break;
                guard.unlock ();
                /* Everything queued while held, and what it queues. */
                while (g_main_context_iteration (context, FALSE))
                  {
                  }
                watching = a->watcher_id != 0;
                settled = true;
                g_main_context_wakeup (nullptr);
                continue;
              }
          }
          g_main_context_iteration (context, TRUE);
          watching = a->watcher_id != 0;
          g_main_context_wakeup (nullptr);
        }
    }
    while (g_main_context_iteration (context, FALSE))
      {
      }
    g_main_context_pop_thread_default (context);
  });
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> guard (lock);
      hold = false;
      stop = true;
    }
    changed.notify_all ();
    g_main_context_wakeup (context);
    driver.join ();
    g_main_context_unref (context);
  };

  EXPECT_TRUE (ht::wait_until ([&] { return ups == 1; }, "A's service_up"));
  {
    std::unique_lock<std::mutex> guard (lock);
    hold = true;
    g_main_context_wakeup (context);
    changed.wait (guard, [&] { return held; });
  }
  ht::system_bus ().stop (SIGKILL);
  service.kill (SIGKILL);
  EXPECT_TRUE (ht::wait_until ([&] { return b->watcher_id == 0; }, "B to notice the loss"));
  EXPECT_TRUE (ht::system_bus ().start ());
  EXPECT_TRUE (ht::wait_until ([&] { return b->watcher_id != 0; }, "B to reconnect"));
  ASSERT_NE (b->connection, nullptr);
  GDBusConnection *bus = G_DBUS_CONNECTION (g_object_ref (b->connection));
  OwnerQueries queries;
  queries.name = service.bus_name ();
  const guint filter = g_dbus_connection_add_filter (bus, OwnerQueries::filter, &queries, nullptr);
  EXPECT_EQ (downs, 0) << "A was not held";

  {
    std::lock_guard<std::mutex> guard (lock);
    hold = false;
  }
  changed.notify_all ();
  EXPECT_TRUE (ht::wait_until ([&] { return settled.load (); }, "A to handle the loss"));
  bus_round_trip (bus);  /* what A sent is on the bus */
  EXPECT_EQ (downs, 1);
  EXPECT_TRUE (watching) << "A is not watching its name";
  EXPECT_EQ (queries.sent, 1) << "A watched its name again for the old connection's loss";

  release ();
  g_dbus_connection_remove_filter (bus, filter);
  g_object_unref (bus);
}

/* Live registration, routes and asynchronous calls after the bus came
 * back: a call in flight at the loss ends with an error, a route delivers
 * again (once), a registration while up gets its proxies at once, and an
 * asynchronous call is answered. */
TEST_F (BusRestart, RoutesLiveRegistrationsAndAsyncCallsWorkAgain)
{
  std::vector<std::string> routed;
  const HalvixPluginDbusRouteFunc route = [] (HalvixPluginDbus *, int id, const gchar *,
                                              const gchar *signal_name, GVariant *parameters,
                                              gpointer data) {
    static_cast<std::vector<std::string> *> (data)->push_back (
        std::to_string (id) + " " + signal_name + " " + ht::print (parameters));
  };

  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  ASSERT_TRUE (halvix_plugin_dbus_set_reconnect (plugin.get (), TRUE));
  ASSERT_TRUE (halvix_plugin_dbus_set_live (plugin.get (), TRUE));
  ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
  ASSERT_NE (halvix_plugin_dbus_add_route (plugin.get (), 1, ht::kOtherInterface, "Changed", route,
                                           &routed, nullptr),
             0u);
  ASSERT_TRUE (plugin.wait_ups (1));

  struct Call {
    explicit Call (HalvixPluginDbus *p) : plugin (p) {}
    HalvixPluginDbus *plugin;
    bool              done = false;
    std::string       reply;
    int               code = 0;
  };
  const GAsyncReadyCallback on_done = [] (GObject *, GAsyncResult *result, gpointer data) {
    auto *call = static_cast<Call *> (data);
    GError *error = nullptr;
    GVariant *reply = halvix_plugin_dbus_method_call_finish (call->plugin, result, &error);
    call->reply = ht::print (reply);
    if (reply != nullptr)
      g_variant_unref (reply);
    call->code = error != nullptr ? error->code : 0;
    g_clear_error (&error);
    call->done = true;
  };
  Call slow (plugin.get ());
  halvix_plugin_dbus_method_call_async (plugin.get (), 1, "Slow", g_variant_new ("(u)", 60000u),
                                        nullptr, on_done, &slow);
  ASSERT_TRUE (service.ping ());

  ht::system_bus ().stop (SIGKILL);
  ASSERT_TRUE (plugin.wait_downs (1));
  ASSERT_TRUE (ht::wait_until ([&] { return slow.done; }, "the call in flight to end"));
  /* GIO fails the calls of a closed connection before the name watch
   * reports the loss; the library ends them as at a vanishing. */
  EXPECT_EQ (slow.reply, "NULL");
  EXPECT_EQ (slow.code, G_IO_ERROR_CANCELLED) << "a lost bus ends a call in flight as a vanishing does";
  service.kill (SIGKILL);
  ASSERT_TRUE (ht::system_bus ().start ());
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.wait_ups (2));
  bus_round_trip (plugin->connection);

  ASSERT_TRUE (service.emit (ht::object_path (0), ht::kOtherInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v")));
  ASSERT_TRUE (ht::wait_until ([&] { return !routed.empty (); }, "the routed signal"));
  ASSERT_TRUE (service.ping ());
  ht::drain_main_context ();
  EXPECT_EQ (routed, (std::vector<std::string>{ "1 Changed ('k', 'v')" }));

  ASSERT_TRUE (plugin.add (2, service.bus_name (), ht::object_path (1)));
  ASSERT_TRUE (ht::wait_until ([&] { return plugin.record (2)->method_proxy != nullptr; },
                               "the live record's proxies"));
  EXPECT_EQ (echo (plugin.get (), 2, 4).reply,
             "('ping', 4, objectpath '" + ht::object_path (1) + "')");
  Call echoed (plugin.get ());
  halvix_plugin_dbus_method_call_async (plugin.get (), 1, "Echo", g_variant_new ("(si)", "a", 5),
                                        nullptr, on_done, &echoed);
  ASSERT_TRUE (ht::wait_until ([&] { return echoed.done; }, "the asynchronous reply"));
  EXPECT_EQ (echoed.reply, "('a', 5, objectpath '" + ht::object_path (0) + "')");
  EXPECT_EQ (plugin.reports, (std::vector<std::string>{ "up", "down", "up" }));
}

INSTANTIATE_TEST_SUITE_P (Cases, BusRestart, ::testing::ValuesIn (kCases),
                          [] (const auto &param_info) { return std::string (param_info.param.name); });

/* The C++ layer reconnects unless told not to: routes, property routes
 * and asynchronous calls work again after the bus came back. */
class CppBusRestart : public ::testing::Test {
 protected:
  ~CppBusRestart () override
  {
    dbus.reset ();
    ht::drain_main_context ();
    evhost_producer_free (producer);
    if (!ht::system_bus ().running ())
      {
        EXPECT_TRUE (ht::system_bus ().start ());
      }
  }

  EvhostProducer                       *producer = evhost_producer_new ();
  std::optional<halvix::DbusPlugin<>>   dbus;
  ht::ServiceProcess                    service;
  int ups = 0, downs = 0, changed = 0, calls_changed = 0;
};

TEST_F (CppBusRestart, RoutesAndCallsWorkAgainAfterTheBusCameBack)
{
  ASSERT_TRUE (service.start ());
  dbus.emplace (&producer);
  ASSERT_TRUE (dbus->set_lean (ht::lean_mode ()));
  dbus->on_service_up ([this] { ups++; });
  dbus->on_service_down ([this] { downs++; });
  ASSERT_TRUE (dbus->on_signal (1, "Changed", [this] (const char *, const char *) { changed++; }));
  ASSERT_TRUE (dbus->on_property_changed (1, "Calls", [this] (std::uint32_t) { calls_changed++; }));
  ASSERT_TRUE (dbus->watch (1, service.bus_name ().c_str (), ht::object_path (0).c_str (),
                            ht::kMethodInterface, ht::kPropertiesInterface));
  /* A C plugin beside it, reconnecting too. */
  ht::ModePlugin other;
  ASSERT_TRUE (halvix_plugin_dbus_set_reconnect (other.get (), TRUE));
  ASSERT_TRUE (other.add (1, service.bus_name (), ht::object_path (1)));
  ASSERT_TRUE (ht::wait_until ([&] { return ups == 1 && other.ups == 1; }, "service_up"));

  ht::system_bus ().stop (SIGKILL);
  ASSERT_TRUE (ht::wait_until ([&] { return downs == 1 && other.downs == 1; }, "service_down"));
  service.kill (SIGKILL);
  ASSERT_TRUE (ht::system_bus ().start ());
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (ht::wait_until ([&] { return ups == 2 && other.ups == 2; },
                               "service_up after the restart"));
  EXPECT_EQ (dbus->c ()->connection, other->connection) << "one connection for the process";
  bus_round_trip (dbus->c ()->connection);  /* the bus has the new subscriptions' rules */

  ASSERT_TRUE (service.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v")));
  ASSERT_TRUE (service.emit (ht::object_path (0), ht::kPropertiesInterface, "PropertiesChanged",
                             ht::properties_changed (ht::kMethodInterface, "{'Calls': <uint32 5>}")));
  std::optional<halvix::Result<Echoed>> echoed;
  ASSERT_TRUE (dbus->call_async (1, "Echo", "hi", 3,
                                 [&] (halvix::Result<Echoed> r) { echoed = std::move (r); }));
  ASSERT_TRUE (ht::wait_until ([&] { return echoed.has_value () && changed >= 1 && calls_changed >= 1; },
                               "the signal, the property change and the reply"));
  ASSERT_TRUE (service.ping ());
  ht::drain_main_context ();
  EXPECT_EQ (changed, 1);
  EXPECT_EQ (calls_changed, 1);
  ASSERT_TRUE (*echoed);
  EXPECT_EQ (std::get<1> (echoed->value ()), 3);
  EXPECT_EQ (downs, 1);
  EXPECT_EQ (dbus->calls_in_flight (), 0u);
}

TEST_F (CppBusRestart, ReconnectionCanBeTurnedOffBeforeTheFirstWatch)
{
  ASSERT_TRUE (service.start ());
  dbus.emplace (&producer);
  ASSERT_TRUE (dbus->set_reconnect (false));
  dbus->on_service_up ([this] { ups++; });
  dbus->on_service_down ([this] { downs++; });
  ASSERT_TRUE (dbus->watch (1, service.bus_name ().c_str (), ht::object_path (0).c_str (),
                            ht::kMethodInterface));
  auto late = dbus->set_reconnect (true);
  ASSERT_FALSE (late);
  EXPECT_TRUE (late.error ().matches (G_IO_ERROR, G_IO_ERROR_FAILED));
  ASSERT_TRUE (ht::wait_until ([&] { return ups == 1; }, "service_up"));

  ht::system_bus ().stop (SIGTERM);
  ASSERT_TRUE (ht::wait_until ([&] { return downs == 1; }, "service_down"));
  service.kill (SIGKILL);
  ASSERT_TRUE (ht::system_bus ().start ());
  ASSERT_TRUE (service.start ());
  pump (200);
  EXPECT_EQ (ups, 1) << "the default after a loss is to stay silent";
}

}  // namespace
