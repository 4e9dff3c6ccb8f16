/* The D-Bus plugin's signal filter and subscriptions on a private bus, the
 * road from a D-Bus signal to a host event, and records freed from inside
 * signal_received.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* "<id> <changed> [<invalidated>]" for each "g-properties-changed" on the
 * watched records' method proxies, in order of arrival. Holds the proxies
 * until it goes, so that its handlers never outlive it. */
class PropertyLog {
 public:
  PropertyLog () = default;
  PropertyLog (const PropertyLog &) = delete;
  PropertyLog &operator= (const PropertyLog &) = delete;
  ~PropertyLog ()
  {
    for (Watch &w : watches_)
      {
        g_signal_handlers_disconnect_by_data (w.proxy, &w);
        g_object_unref (w.proxy);
      }
  }

  void watch (const HalvixPluginDbusConnection *record)
  {
    ASSERT_NE (record->method_proxy, nullptr);
    watches_.push_back ({this, record->id, G_DBUS_PROXY (g_object_ref (record->method_proxy))});
  }
  /* Connects once every watch is in place: the list no longer moves. */
  void connect ()
  {
    for (Watch &w : watches_)
      g_signal_connect (w.proxy, "g-properties-changed", G_CALLBACK (on_changed), &w);
  }
  std::vector<std::string> seen;

 private:
  struct Watch {
    PropertyLog *log;
    int          id;
    GDBusProxy  *proxy;
  };
  static void on_changed (GDBusProxy *, GVariant *changed, const gchar *const *invalidated,
                          gpointer data)
  {
    const auto *w = static_cast<const Watch *> (data);
    gchar *names = g_strjoinv (",", const_cast<gchar **> (invalidated));
    w->log->seen.push_back (std::to_string (w->id) + " " + print (changed) + " [" + names + "]");
    g_free (names);
  }
  std::vector<Watch> watches_;
};

/* Ids 1 and 3 share object 0; id 2 is on object 1. The service is up and
 * every record has its proxies when a test body starts. */
class Signals : public ::testing::Test {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  ModePlugin       plugin;

  void SetUp () override
  {
    ASSERT_TRUE (service.start ());
    ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
    ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
    ASSERT_TRUE (plugin.add (3, service.bus_name (), object_path (0)));
    ASSERT_TRUE (plugin.wait_ups (1));
  }

  /* Emits @signal once with the one string argument @label. */
  bool emit (unsigned object, const char *interface, const char *signal, const char *label)
  {
    return service.emit (object_path (object), interface, signal, g_variant_new ("(s)", label));
  }

  /* Every signal the service sent before its last reply has been handled
   * once this returns. */
  void settle ()
  {
    ASSERT_TRUE (service.ping ());
    drain_main_context ();
  }

  std::vector<std::string> received () const
  {
    std::vector<std::string> seen;
    for (const auto &s : plugin.signals)
      seen.push_back (std::to_string (s.id) + " " + s.parameters);
    std::sort (seen.begin (), seen.end ());
    return seen;
  }
};

/* ---- The filter ----------------------------------------------------------- */

struct SetupCall {
  int         id;
  const char *signal; /* may be NULL */
};
struct Emission {
  unsigned    object;
  const char *interface;
  const char *signal;
  const char *label;
};
struct FilterCase {
  const char            *what;
  std::vector<SetupCall>     setups;
  std::vector<Emission>  emissions;
  /* "<id> ('<label>',)", sorted */
  std::vector<std::string> expected;
};

void
PrintTo (const FilterCase &c, std::ostream *os)
{
  *os << c.what;
}

const char *const M = kMethodInterface;

const FilterCase kFilterCases[] = {
    {"LastSetupWinsAcrossIds",
     {{1, "Changed"}, {2, "Tick"}},
     {{0, M, "Changed", "a"}, {0, M, "Tick", "b"}, {1, M, "Changed", "c"}, {1, M, "Tick", "d"}},
     {"1 ('b',)", "2 ('d',)"}},
    {"TwoSetupsOnOneIdDeliverTwice",
     {{1, "Changed"}, {1, "Changed"}},
     {{0, M, "Changed", "a"}},
     {"1 ('a',)", "1 ('a',)"}},
    {"TwoIdsOnOnePathDeliverOnceEachWithTheirId",
     {{1, "Changed"}, {3, "Changed"}},
     {{0, M, "Changed", "a"}, {1, M, "Changed", "not subscribed"}},
     {"1 ('a',)", "3 ('a',)"}},
    {"NullFilterPassesNothing",
     {{1, nullptr}},
     {{0, M, "Changed", "a"}, {0, M, "Tick", "b"}, {1, M, "Changed", "c"}},
     {}},
    {"ExactCaseSensitiveNameOnTheMethodInterfaceOnly",
     {{1, "Changed"}},
     {{0, kOtherInterface, "Changed", "other interface"},
      {0, M, "changed", "lower case"},
      {0, M, "Changed2", "longer"},
      {0, M, "Change", "shorter"},
      {0, M, "Changed", "yes"}},
     {"1 ('yes',)"}},
    /* The property proxy sees the Properties interface's signals; nothing of
     * it may come through. */
    {"PropertyProxyDeliversNoSignals",
     {{1, "PropertiesChanged"}},
     {{0, kPropertiesInterface, "PropertiesChanged", "on the property interface"},
      {0, M, "PropertiesChanged", "on the method interface"}},
     {"1 ('on the method interface',)"}},
    /* The fourth value of the default is ignored. */
    {"FourthValueIgnored",
     {{1, "Tick"}},
     {{0, M, "Tick", "a"}},
     {"1 ('a',)"}},
};

class Filter : public Signals, public ::testing::WithParamInterface<FilterCase> {};

TEST_P (Filter, DeliversExactlyTheExpectedSignals)
{
  const FilterCase &c = GetParam ();
  int fourth = 0;
  for (const SetupCall &s : c.setups)
    ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), s.id, s.signal, &fourth));
  EXPECT_STREQ (plugin->signal_name, c.setups.back ().signal);

  for (const Emission &e : c.emissions)
    ASSERT_TRUE (emit (e.object, e.interface, e.signal, e.label));
  ASSERT_TRUE (plugin.wait_signals (c.expected.size ()));
  settle ();
  EXPECT_EQ (received (), c.expected);
}

INSTANTIATE_TEST_SUITE_P (Cases, Filter, ::testing::ValuesIn (kFilterCases),
                          [] (const auto &p) { return std::string (p.param.what); });

TEST_F (Signals, SlotGetsThePluginTheIdAndTheParametersUnchanged)
{
  HalvixPluginDbus *seen_plugin = nullptr;
  VariantPtr seen;
  plugin.on_signal = [&] (RecordingPlugin &p, int, GVariant *parameters) {
    seen_plugin = p.get ();
    seen.reset (g_variant_ref (parameters));
  };
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Changed", nullptr));
  GVariant *args = g_variant_ref_sink (g_variant_new ("(ss)", "key", "välue\n"));
  ASSERT_TRUE (service.emit (object_path (1), kMethodInterface, "Changed", args));
  ASSERT_TRUE (plugin.wait_signals (1));

  EXPECT_EQ (seen_plugin, plugin.get ());
  EXPECT_EQ (plugin.signals[0].id, 2);
  EXPECT_TRUE (g_variant_equal (seen.get (), args)) << print (seen.get ());
  g_variant_unref (args);
}

TEST_F (Signals, ManySignalsArriveInOrder)
{
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Tick", nullptr));
  ASSERT_TRUE (service.emit_counted (object_path (1), kMethodInterface, "Tick", 500));
  ASSERT_TRUE (plugin.wait_signals (500));
  for (guint i = 0; i < 500; i++)
    {
      ASSERT_EQ (plugin.signals[i].parameters, "(uint32 " + std::to_string (i) + ",)");
    }
}

/* Another connection sends the same signal and property change as the
 * owner would, to this process alone and to everyone; only the owner's own
 * reach the slot and the method proxy. */
TEST_F (Signals, SignalsFromAConnectionOtherThanTheOwnerAreDropped)
{
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  PropertyLog properties;
  properties.watch (plugin.record (1));
  properties.connect ();
  GError *error = nullptr;
  GDBusConnection *other = stranger_connection (&error);
  ASSERT_NE (other, nullptr) << error->message;
  GDBusConnection *mine = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  for (const char *destination : {g_dbus_connection_get_unique_name (mine), (const char *) nullptr})
    {
      EXPECT_TRUE (g_dbus_connection_emit_signal (other, destination, object_path (0).c_str (),
                                                  kMethodInterface, "Changed",
                                                  g_variant_new ("(s)", "spoofed"), &error))
          << error->message;
      EXPECT_TRUE (g_dbus_connection_emit_signal (
          other, destination, object_path (0).c_str (), kPropertiesInterface, "PropertiesChanged",
          properties_changed (M, "{'Name': <'spoofed'>}"), &error))
          << error->message;
    }
  /* The bus routed both before it answers this; this process then hears the
   * owner's reply to settle() after anything routed to it. */
  GVariant *id = g_dbus_connection_call_sync (other, "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              -1, nullptr, &error);
  ASSERT_NE (id, nullptr) << error->message;
  g_variant_unref (id);
  g_object_unref (mine);
  g_dbus_connection_close_sync (other, nullptr, nullptr);
  g_object_unref (other);

  ASSERT_TRUE (emit (0, M, "Changed", "genuine"));
  ASSERT_TRUE (service.emit (object_path (0), kPropertiesInterface, "PropertiesChanged",
                             properties_changed (M, "{'Name': <'genuine'>}")));
  ASSERT_TRUE (plugin.wait_signals (1));
  settle ();
  EXPECT_THAT (received (), ElementsAre ("1 ('genuine',)"));
  EXPECT_THAT (properties.seen, ElementsAre ("1 {'Name': <'genuine'>} []"));
}

/* What handlers of a method proxy's "g-signal" see, as GIO's own proxies
 * emit it: the detail is the signal's name, the sender the owner's unique
 * name, and property changes are no signal of the method interface. */
struct GSignalLog {
  std::vector<std::string> all;
  std::vector<std::string> ticks; /* "g-signal::Tick" */
};

void
log_g_signal (GDBusProxy *, const gchar *sender, const gchar *name, GVariant *, gpointer data)
{
  static_cast<GSignalLog *> (data)->all.push_back (std::string (name) + " from " + sender);
}

void
log_tick (GDBusProxy *, const gchar *, const gchar *name, GVariant *, gpointer data)
{
  static_cast<GSignalLog *> (data)->ticks.push_back (name);
}

TEST_F (Signals, GSignalIsDetailedFromTheOwnerAndNeverAPropertyChange)
{
  GSignalLog log;
  GDBusProxy *proxy = plugin.record (1)->method_proxy;
  const gulong handlers[] = {
      g_signal_connect (proxy, "g-signal", G_CALLBACK (log_g_signal), &log),
      g_signal_connect (proxy, "g-signal::Tick", G_CALLBACK (log_tick), &log),
  };
  ASSERT_TRUE (emit (0, kMethodInterface, "Changed", "a"));
  ASSERT_TRUE (service.emit_counted (object_path (0), kMethodInterface, "Tick", 1));
  ASSERT_TRUE (service.emit (object_path (0), kPropertiesInterface, "PropertiesChanged",
                             properties_changed (kMethodInterface, "{'Name': <'x'>}")));
  settle ();
  for (const gulong handler : handlers)
    g_signal_handler_disconnect (proxy, handler);
  const std::string owner = name_owner (service.bus_name ());
  EXPECT_THAT (log.all, ElementsAre ("Changed from " + owner, "Tick from " + owner));
  EXPECT_THAT (log.ticks, ElementsAre ("Tick"));
}

/* Registering one id of a shared path again, while up, silences that id
 * until the next appearance, and no other id of the path. */
TEST_F (Signals, ReRegisteringOneIdOfAPathLeavesItsOtherIdsReceiving)
{
  for (const auto &[again, listening] : {std::pair{1, 3}, std::pair{3, 1}})
    {
      SCOPED_TRACE ("id " + std::to_string (again) + " registered again");
      plugin.signals.clear ();
      ASSERT_TRUE (plugin.add (again, service.bus_name (), object_path (0)));
      if (plugin.record (listening)->method_proxy == nullptr)
        {
          /* Silenced by the first round: back at the next appearance. */
          ASSERT_TRUE (service.release_name ());
          ASSERT_TRUE (service.acquire_name ());
          ASSERT_TRUE (plugin.wait_ups (2));
          ASSERT_TRUE (plugin.add (again, service.bus_name (), object_path (0)));
        }
      ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), listening, "Changed", nullptr));
      ASSERT_TRUE (emit (0, kMethodInterface, "Changed", "after"));
      settle ();
      EXPECT_THAT (received (), ElementsAre (std::to_string (listening) + " ('after',)"));
    }
}

/* A PropertiesChanged of another shape is dropped (GIO's default proxies
 * warn of it) and the next one arrives. */
TEST_F (Signals, APropertiesChangedOfAnotherShapeIsDroppedAndTheNextArrives)
{
  PropertyLog log;
  log.watch (plugin.record (1));
  log.connect ();
  {
    LogCapture gio ("GLib-GIO");
    ASSERT_TRUE (service.emit (object_path (0), kPropertiesInterface, "PropertiesChanged",
                               g_variant_new ("(s)", kMethodInterface)));
    ASSERT_TRUE (service.emit (object_path (0), kPropertiesInterface, "PropertiesChanged",
                               g_variant_new_parsed ("(%s, {'Name': <'short'>})", kMethodInterface)));
    ASSERT_TRUE (service.emit (object_path (0), kPropertiesInterface, "PropertiesChanged",
                               properties_changed (kMethodInterface, "{'Name': <'good'>}")));
    settle ();
    /* Default mode: both method proxies of the path warn of both. */
    EXPECT_EQ (gio.messages ().size (), lean_mode () ? 0u : 4u);
  }
  EXPECT_THAT (log.seen, ElementsAre ("1 {'Name': <'good'>} []"));
}

TEST_F (Signals, SetupForAnIdWithoutRecordReturnsFalseAndKeepsTheFilter)
{
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  EXPECT_FALSE (halvix_plugin_dbus_setup_signal (plugin.get (), 99, "Tick", nullptr));
  EXPECT_STREQ (plugin->signal_name, "Changed");
  ASSERT_TRUE (emit (0, M, "Changed", "a"));
  ASSERT_TRUE (plugin.wait_signals (1));
}

TEST_F (Signals, AReappearanceNeedsANewSetup)
{
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  ASSERT_TRUE (emit (0, M, "Changed", "before"));
  ASSERT_TRUE (plugin.wait_signals (1));

  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (plugin.wait_downs (1));
  ASSERT_TRUE (service.acquire_name ());
  ASSERT_TRUE (plugin.wait_ups (2));
  EXPECT_STREQ (plugin->signal_name, "Changed");

  ASSERT_TRUE (emit (0, M, "Changed", "unsubscribed"));
  settle ();
  EXPECT_THAT (received (), ElementsAre ("1 ('before',)"));

  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  ASSERT_TRUE (emit (0, M, "Changed", "after"));
  ASSERT_TRUE (plugin.wait_signals (2));
  settle ();
  EXPECT_THAT (received (), ElementsAre ("1 ('after',)", "1 ('before',)"));
}

/* The plugin's connection is busy when the name appears: messages the
 * bus has still to handle before anything the plugin sends next. */
void
on_owner_changed_keep_bus_busy (GDBusConnection *connection, const gchar *, const gchar *,
                                const gchar *, const gchar *, GVariant *parameters, gpointer)
{
  const gchar *new_owner;
  g_variant_get (parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (*new_owner == '\0')
    return;
  for (int i = 0; i < 2000; i++)
    {
      GDBusMessage *ping = g_dbus_message_new_method_call (
          "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
      g_dbus_message_set_flags (ping, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
      g_dbus_connection_send_message (connection, ping, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                      nullptr);
      g_object_unref (ping);
    }
}

/* A service that signals as soon as it learns, by a path other than the
 * plugin's connection, that the plugin is up: the handler set up in
 * service_up gets the signal, since the plugin's rules were on the bus
 * before service_up ran, however busy its connection. */
TEST_F (Signals, ASignalSentAsSoonAsServiceUpRunsArrives)
{
  const char *scale = g_getenv ("HALVIX_TEST_SCALE");
  const int appearances = 50 / std::max (1, scale != nullptr ? std::atoi (scale) : 1);
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE (bus, nullptr);
  const guint busy = g_dbus_connection_signal_subscribe (
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", service.bus_name ().c_str (), G_DBUS_SIGNAL_FLAGS_NONE,
      on_owner_changed_keep_bus_busy, nullptr, nullptr);
  plugin.on_up = [this] (RecordingPlugin &me) {
    EXPECT_TRUE (halvix_plugin_dbus_setup_signal (me.get (), 1, "Tick", nullptr));
    ::kill (service.pid (), SIGUSR1);
  };
  for (int i = 1; i <= appearances; i++)
    {
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (i));
      ASSERT_TRUE (service.acquire_name ());
      ASSERT_TRUE (plugin.wait_ups (i + 1));
      EXPECT_TRUE (plugin.wait_signals (static_cast<std::size_t> (i))) << "appearance " << i;
      if (plugin.signals.size () < static_cast<std::size_t> (i))
        break;
    }
  g_dbus_connection_signal_unsubscribe (bus, busy);
  g_object_unref (bus);
  settle ();
  EXPECT_EQ (plugin.signals.size (), static_cast<std::size_t> (appearances));
}

/* Both modes side by side, with the same registrations and subscriptions:
 * the lean plugin's slot sees the same calls in the same order. */
TEST (BothModes, DeliverTheSameSignalsInTheSameOrder)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  const struct {
    int      id;
    unsigned object;
  } registrations[] = {{1, 0}, {2, 1}, {3, 0}, {-4, 0}, {7, 0}, {40, 1}, {12, 0}};
  const int setups[] = {3, 1, 12, 3, 40, -4, 7, 2, 1};

  RecordingPlugin plain, lean;
  ASSERT_TRUE (halvix_plugin_dbus_set_lean (lean.get (), TRUE));
  for (RecordingPlugin *p : {&plain, &lean})
    {
      for (const auto &r : registrations)
        ASSERT_TRUE (p->add (r.id, service.bus_name (), object_path (r.object)));
      p->on_up = [&] (RecordingPlugin &me) {
        for (int id : setups)
          EXPECT_TRUE (halvix_plugin_dbus_setup_signal (me.get (), id, "Changed", nullptr));
      };
      ASSERT_TRUE (p->wait_ups (1));
    }
  for (const char *label : {"a", "b", "c"})
    for (unsigned object : {0u, 1u})
      ASSERT_TRUE (service.emit (object_path (object), kMethodInterface, "Changed",
                                 g_variant_new ("(s)", label)));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();

  auto sequence = [] (const RecordingPlugin &p) {
    std::vector<std::string> seen;
    for (const auto &s : p.signals)
      seen.push_back (std::to_string (s.id) + " " + s.parameters);
    return seen;
  };
  EXPECT_EQ (plain.signals.size (), 3u * G_N_ELEMENTS (setups));
  EXPECT_EQ (sequence (lean), sequence (plain));
}

/* Property changes of the method interface reach "g-properties-changed" on
 * the method proxy of each record on their path, in both modes with the
 * same arguments in the same order; those of another interface, and a
 * method-interface signal named like them, do not. */
TEST (BothModes, DeliverTheSamePropertyChangesInTheSameOrder)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  const struct {
    int      id;
    unsigned object;
  } registrations[] = {{1, 0}, {2, 1}, {3, 0}, {-4, 0}, {40, 1}};

  RecordingPlugin plain, lean;
  PropertyLog plain_log, lean_log;
  ASSERT_TRUE (halvix_plugin_dbus_set_lean (lean.get (), TRUE));
  for (RecordingPlugin *p : {&plain, &lean})
    {
      for (const auto &r : registrations)
        ASSERT_TRUE (p->add (r.id, service.bus_name (), object_path (r.object)));
      ASSERT_TRUE (p->wait_ups (1));
      PropertyLog &log = p == &plain ? plain_log : lean_log;
      for (const auto &r : registrations)
        log.watch (p->record (r.id));
      log.connect ();
    }
  const struct {
    unsigned    object;
    const char *interface;
    const char *member;
    GVariant   *args;
  } emissions[] = {
      {0, kPropertiesInterface, "PropertiesChanged",
       properties_changed (M, "{'Name': <'a'>, 'Calls': <uint32 2>}")},
      {1, kPropertiesInterface, "PropertiesChanged", properties_changed (M, "{}", "['Calls']")},
      {0, kPropertiesInterface, "PropertiesChanged",
       properties_changed (kOtherInterface, "{'Name': <'other interface'>}")},
      {0, M, "PropertiesChanged", properties_changed (M, "{'Name': <'a signal'>}")},
      {2, kPropertiesInterface, "PropertiesChanged",
       properties_changed (M, "{'Name': <'no record'>}")},
      {0, kPropertiesInterface, "PropertiesChanged", properties_changed (M, "{}")},
      {1, kPropertiesInterface, "PropertiesChanged",
       properties_changed (M, "{'Name': <'b'>}", "['Calls', 'Other']")},
  };
  for (const auto &e : emissions)
    ASSERT_TRUE (service.emit (object_path (e.object), e.interface, e.member, e.args));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();

  std::vector<std::string> sorted = plain_log.seen;
  std::sort (sorted.begin (), sorted.end ());
  EXPECT_THAT (sorted, ElementsAre ("-4 @a{sv} {} []",
                                    "-4 {'Name': <'a'>, 'Calls': <uint32 2>} []",
                                    "1 @a{sv} {} []",
                                    "1 {'Name': <'a'>, 'Calls': <uint32 2>} []",
                                    "2 @a{sv} {} [Calls]",
                                    "2 {'Name': <'b'>} [Calls,Other]",
                                    "3 @a{sv} {} []",
                                    "3 {'Name': <'a'>, 'Calls': <uint32 2>} []",
                                    "40 @a{sv} {} [Calls]",
                                    "40 {'Name': <'b'>} [Calls,Other]"));
  EXPECT_EQ (lean_log.seen, plain_log.seen);
}

TEST (SignalsBeforeUp, SetupReturnsTrueSetsTheFilterAndConnectsNothing)
{
  MainContextScope context;
  ServiceProcess service;
  ModePlugin plugin;
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_downs (1));

  EXPECT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  EXPECT_STREQ (plugin->signal_name, "Changed");

  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (service.emit (object_path (0), kMethodInterface, "Changed",
                             g_variant_new ("(s)", "too early")));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  EXPECT_THAT (plugin.signals, IsEmpty ());

  /* The usual place: service_up. */
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  ASSERT_TRUE (service.emit (object_path (0), kMethodInterface, "Changed",
                             g_variant_new ("(s)", "now")));
  ASSERT_TRUE (plugin.wait_signals (1));
  EXPECT_EQ (plugin.signals[0].parameters, "('now',)");
}

/* ---- From a D-Bus signal to a host event ---------------------------------- */

struct Sunk {
  int         handle = 0;
  std::string json;
  std::vector<std::pair<std::string, std::string>> pairs;
};

void
sink (const EvhostEvent *event, gpointer data)
{
  Sunk sunk;
  sunk.handle = evhost_event_get_handle (event);
  char *json = evhost_event_to_json (event);
  sunk.json = json;
  g_free (json);
  for (guint i = 0; i < evhost_event_get_n_pairs (event); i++)
    {
      gpointer first, second;
      evhost_event_get_pair (event, i, &first, &second);
      sunk.pairs.emplace_back (static_cast<const char *> (first),
                               static_cast<const char *> (second));
    }
  static_cast<std::vector<Sunk> *> (data)->push_back (std::move (sunk));
}

TEST_F (Signals, OneSignalBecomesOneHostEventWithItsPairs)
{
  constexpr int kEventId = 5;
  std::vector<Sunk> sent;
  evhost_producer_set_sink (plugin.producer (), sink, &sent);
  ASSERT_TRUE (halvix_plugin_declare_event (plugin.base (), kEventId, (gpointer) "changed", nullptr));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Changed", nullptr));

  /* What a plugin implementation does: the signal's two strings become
   * the pairs ("key", key) and ("value", value). */
  bool dispatched = false;
  plugin.on_signal = [&] (RecordingPlugin &p, int id, GVariant *parameters) {
    EXPECT_EQ (id, 2);
    const gchar *key, *value;
    g_variant_get (parameters, "(&s&s)", &key, &value);
    GList *list = nullptr;
    for (const gchar *v : {"key", key, "value", value})
      list = g_list_append (list, const_cast<gchar *> (v));
    GError *error = nullptr;
    dispatched = halvix_plugin_dispatch_event_list (p.base (), kEventId, list, &error);
    EXPECT_EQ (error, nullptr) << error->message;
    g_clear_error (&error);
    g_list_free (list);
  };

  ASSERT_TRUE (service.emit (object_path (1), kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "brightness", "70")));
  ASSERT_TRUE (plugin.wait_signals (1));
  EXPECT_TRUE (dispatched);
  ASSERT_EQ (sent.size (), 1u);
  EXPECT_EQ (sent[0].handle, 1);
  EXPECT_THAT (sent[0].pairs, ElementsAre (std::pair<std::string, std::string> ("key", "brightness"),
                                           std::pair<std::string, std::string> ("value", "70")));
  EXPECT_EQ (sent[0].json,
             R"({"event":"changed","handle":1,"values":{"key":"brightness","value":"70"}})");
  EXPECT_EQ (evhost_producer_live_events (plugin.producer ()), 0u);

  /* The host saw prepare, two set_value, send, free, in that order. */
  std::vector<std::string> calls;
  for (guint i = 0; i < evhost_producer_n_calls (plugin.producer ()); i++)
    calls.emplace_back (evhost_call_kind_name (evhost_producer_call (plugin.producer (), i)->kind));
  EXPECT_THAT (calls, ElementsAre ("register", "prepare", "set_value", "set_value", "send", "free"));
}

/* ---- Records freed from inside signal_received ---------------------------- */

/* Two handlers wait on one proxy for the same signal. The first one's
 * signal_received frees the record (or the whole plugin); GIO keeps the
 * proxy alive until its emission ends, so the second handler must have been
 * disconnected, or it runs with the freed record. (Under AddressSanitizer or
 * valgrind that is reported at once; in a plain build it reads a freed
 * record and most likely crashes or calls the slot a second time.) */
enum class Reentry { ReRegisterId, DestroyPlugin, DestroyPluginWithASecondIdOnThePath };

void
PrintTo (Reentry r, std::ostream *os)
{
  *os << static_cast<int> (r);
}

class FreedInsideSignalReceived : public Signals, public ::testing::WithParamInterface<Reentry> {};

TEST_P (FreedInsideSignalReceived, PendingHandlersDoNotRun)
{
  const Reentry how = GetParam ();
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  if (how == Reentry::DestroyPluginWithASecondIdOnThePath)
    {
      ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 3, "Changed", nullptr));
    }
  WeakObject proxy (plugin.record (1)->method_proxy);

  plugin.on_signal = [&] (RecordingPlugin &p, int, GVariant *) {
    if (how == Reentry::ReRegisterId)
      {
        EXPECT_TRUE (p.add (1, service.bus_name (), object_path (2)));
      }
    else
      p.destroy ();
  };

  ASSERT_TRUE (emit (0, M, "Changed", "once"));
  ASSERT_TRUE (plugin.wait_signals (1));
  settle ();
  EXPECT_EQ (plugin.signals.size (), 1u);
  EXPECT_FALSE (proxy.alive ());

  if (how == Reentry::ReRegisterId)
    {
      /* The new record is served only at the next appearance. */
      EXPECT_EQ (plugin.record (1)->method_proxy, nullptr);
      ASSERT_TRUE (emit (0, M, "Changed", "again"));
      ASSERT_TRUE (emit (2, M, "Changed", "new path"));
      settle ();
      EXPECT_EQ (plugin.signals.size (), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, FreedInsideSignalReceived,
                          ::testing::Values (Reentry::ReRegisterId, Reentry::DestroyPlugin,
                                             Reentry::DestroyPluginWithASecondIdOnThePath),
                          [] (const auto &p) {
                            switch (p.param)
                              {
                              case Reentry::ReRegisterId: return std::string ("ReRegisterId");
                              case Reentry::DestroyPlugin: return std::string ("DestroyPlugin");
                              default: return std::string ("DestroyPluginWithASecondIdOnThePath");
                              }
                          });

}  // namespace
