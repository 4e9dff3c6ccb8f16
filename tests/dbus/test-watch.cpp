/* The D-Bus plugin's registration and name watch on a private bus: which
 * names are kept, when proxies exist, and when service_up and service_down
 * run.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::EndsWith;
using ::testing::StartsWith;

HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* A default proxy adds no match rule of its own where GLib lets the
 * library add it (and hear the bus's answer). */
constexpr GDBusProxyFlags kDefaultProxyFlags =
#if GLIB_CHECK_VERSION(2, 72, 0)
    G_DBUS_PROXY_FLAGS_NO_MATCH_RULE;
#else
    // G_DBUS_PROXY_FLAGS_NO_MATCH_RULE first appeared in GLib 2.72, so with older headers the name
    // does not exist and the expected flags are plain zero.
    G_DBUS_PROXY_FLAGS_NONE;
#endif

// Fixture with one started service and one plugin that has nothing registered yet. A failed start
// () in SetUp is fatal, so GoogleTest skips the test body. Members are destroyed in reverse order:
// the plugin goes before the service and the context, so keep the declarations in this order.
class Watch : public ::testing::Test {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  ModePlugin       plugin;

  void SetUp () override { ASSERT_TRUE (service.start ()); }
};

// Passing false for property_proxy does not mean "don't care": the record must then have a method
// proxy and no property proxy. A NULL record, or one without a method proxy, gives false in either
// case.
bool
has_proxies (const HalvixPluginDbusConnection *record, bool property_proxy = true)
{
  return record != nullptr && record->method_proxy != nullptr &&
         (record->property_proxy != nullptr) == property_proxy;
}

/* ---- Registration --------------------------------------------------------- */

TEST_F (Watch, FirstRegistrationFixesTheNamesAndLaterOnesAreIgnored)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  // This call succeeds although its three names differ from the first call's. Only its path is
  // taken: the checks below find id 2 with the first call's names and object_path (1).
  ASSERT_TRUE (plugin.add (2, "org.halvix.Nobody", object_path (1), "org.halvix.Nope",
                           "org.halvix.NopeEither"));
  EXPECT_STREQ (plugin->bus_name, service.bus_name ().c_str ());
  EXPECT_STREQ (plugin->interface_name, kMethodInterface);
  EXPECT_STREQ (plugin->property_interface_name, kPropertiesInterface);

  ASSERT_TRUE (plugin.wait_ups (1));
  /* Lean proxies are made for the owner's unique name. */
  const std::string owner = name_owner (service.bus_name ());
  const std::string proxy_name = lean_mode () ? owner : service.bus_name ();
  for (int id : {1, 2})
    {
      SCOPED_TRACE (id);
      const HalvixPluginDbusConnection *record = plugin.record (id);
      ASSERT_TRUE (has_proxies (record));
      EXPECT_STREQ (g_dbus_proxy_get_name (record->method_proxy), proxy_name.c_str ());
      EXPECT_STREQ (g_dbus_proxy_get_name (record->property_proxy), proxy_name.c_str ());
      // g_dbus_proxy_get_name_owner returns a new string, hence the g_free below. Unlike the
      // proxy's name, the owner is the unique name in both modes, so this check does not depend on
      // lean_mode ().
      gchar *proxy_owner = g_dbus_proxy_get_name_owner (record->method_proxy);
      EXPECT_STREQ (proxy_owner, owner.c_str ());
      g_free (proxy_owner);
      EXPECT_STREQ (g_dbus_proxy_get_interface_name (record->method_proxy), kMethodInterface);
      EXPECT_STREQ (g_dbus_proxy_get_interface_name (record->property_proxy), kPropertiesInterface);
      EXPECT_STREQ (g_dbus_proxy_get_object_path (record->method_proxy), record->object_path);
    }
  EXPECT_STREQ (plugin.record (2)->object_path, object_path (1).c_str ());
}

TEST_F (Watch, RegistrationsBeforeTheLoopRunsAllGetProxiesAndOneServiceUp)
{
  /* Two ids on one path each get proxies of their own. */
  const struct {
    // Ids become hash table keys through GINT_TO_POINTER, so id 0 is the NULL key. Zero, a
    // negative id and both ends of the int range check that no id is treated as "not found" or
    // reserved.
    int      id;
    unsigned object;
  } registrations[] = {{0, 0}, {-7, 1}, {G_MAXINT, 2}, {G_MININT, 0}, {42, 0}};
  for (const auto &r : registrations)
    ASSERT_TRUE (plugin.add (r.id, service.bus_name (), object_path (r.object)));

  // Stays -1 if service_up does not run, which keeps that failure apart from a run that found 0
  // records with proxies.
  int records_with_proxies_at_up = -1;
  plugin.on_up = [&] (RecordingPlugin &p) {
    records_with_proxies_at_up = 0;
    for (const auto &r : registrations)
      records_with_proxies_at_up += has_proxies (p.record (r.id)) ? 1 : 0;
  };
  ASSERT_TRUE (plugin.wait_ups (1));
  // wait_ups (1) asks for one report and no more. A second service_up still on its way would be
  // missed if the reports were compared right after it, so the loop is drained first.
  ASSERT_TRUE (service.ping ());
  drain_main_context ();

  // Counted inside service_up, one for each entry of registrations that has both proxies. A result
  // of 4, say, would mean service_up ran before one of the five records was served.
  EXPECT_EQ (records_with_proxies_at_up, 5);
  EXPECT_THAT (plugin.reports, ElementsAre ("up"));
  EXPECT_NE (plugin.record (0)->method_proxy, plugin.record (G_MININT)->method_proxy);
}

TEST_F (Watch, NoOwnerAtStartGivesServiceDownFirst)
{
  // Its bus_name () can be used before start (), which lets the watch begin on a name that has no
  // owner. The fixture's own service is running but plays no part here.
  ServiceProcess later;  /* not started yet */
  ASSERT_TRUE (plugin.add (1, later.bus_name (), object_path (0)));
  // service_down can be the first report: it says that the name has no owner, not that an owner
  // was seen and then lost.
  ASSERT_TRUE (plugin.wait_downs (1));
  EXPECT_EQ (plugin.record (1)->method_proxy, nullptr);
  EXPECT_EQ (plugin.ups, 0);

  ASSERT_TRUE (later.start ());
  ASSERT_TRUE (plugin.wait_ups (1));
  EXPECT_TRUE (has_proxies (plugin.record (1)));
  EXPECT_THAT (plugin.reports, ElementsAre ("down", "up"));
}

/* ---- The owner leaves and comes back -------------------------------------- */

struct Departure {
  const char *name;
  /* Takes the name off the bus, then brings an owner back. */
  bool (*leave) (ServiceProcess &);
  // Has to fit the leave of the same entry. After release_name () the process still runs and
  // acquire_name () is enough; after the other three it has to be started again.
  bool (*come_back) (ServiceProcess &);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// Departure. The two signal entries return true whatever happens, so a departure that did not work
// shows at wait_downs instead.
const Departure kDepartures[] = {
    {"ReleaseName", [] (ServiceProcess &s) { return s.release_name (); },
     [] (ServiceProcess &s) { return s.acquire_name (); }},
    {"Exit", [] (ServiceProcess &s) { return s.exit (); },
     [] (ServiceProcess &s) { return s.start (); }},
    {"SIGTERM", [] (ServiceProcess &s) { s.kill (SIGTERM); return true; },
     [] (ServiceProcess &s) { return s.start (); }},
    {"SIGKILL", [] (ServiceProcess &s) { s.kill (SIGKILL); return true; },
     [] (ServiceProcess &s) { return s.start (); }},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Departure. Without it a failing test would print the parameter as raw bytes, which here are just
// pointers.
void
PrintTo (const Departure &d, std::ostream *os)
{
  *os << d.name;
}

class OwnerLeaves : public Watch, public ::testing::WithParamInterface<Departure> {};

TEST_P (OwnerLeaves, DownOnceThenFreshProxiesThenUpOnce)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
  ASSERT_TRUE (plugin.wait_ups (1));

  // Taken while the proxies still exist, because the record's pointers are NULL by the time
  // service_down runs. A leaked proxy would show as a NULL pointer in the record while alive ()
  // still returns true.
  WeakObject old_method (plugin.record (1)->method_proxy);
  WeakObject old_property (plugin.record (1)->property_proxy);
  WeakObject old_other (plugin.record (2)->method_proxy);

  /* service_down runs after every proxy was released and dropped. */
  bool released_at_down = false;
  // Checked inside the handler: after wait_downs the same checks would pass even if the proxies
  // had been released later than service_down. The flag starts false, so a handler that does not
  // run fails the test too.
  plugin.on_down = [&] (RecordingPlugin &p) {
    released_at_down = p.record (1)->method_proxy == nullptr &&
                       p.record (1)->property_proxy == nullptr &&
                       p.record (2)->method_proxy == nullptr && !old_method.alive () &&
                       !old_property.alive () && !old_other.alive ();
  };
  bool fresh_at_up = false;
  // Set after the first wait_ups, so it sees the return of the service and not its first
  // appearance. That is why both records must have proxies again at this point.
  plugin.on_up = [&] (RecordingPlugin &p) {
    fresh_at_up = has_proxies (p.record (1)) && has_proxies (p.record (2));
  };

  ASSERT_TRUE (GetParam ().leave (service));
  ASSERT_TRUE (plugin.wait_downs (1));
  EXPECT_TRUE (released_at_down);
  EXPECT_EQ (plugin.ups, 1);

  ASSERT_TRUE (GetParam ().come_back (service));
  // The count runs from the start of the test: one up from the first appearance and one from the
  // return make 2.
  ASSERT_TRUE (plugin.wait_ups (2));
  EXPECT_TRUE (fresh_at_up);
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  EXPECT_THAT (plugin.reports, ElementsAre ("up", "down", "up"));

  /* The fresh proxies talk to the new owner. */
  GError *error = nullptr;
  // Id 2 was registered on object_path (1), and the reply's third element is that path. It
  // therefore shows that the call reached the right object, not merely some object of the new
  // owner.
  VariantPtr reply (halvix_plugin_dbus_method_call (plugin.get (), 2, "Echo",
                                                    g_variant_new ("(si)", "back", 2), &error));
  // The streamed text is evaluated only when the assertion fails, so error is not dereferenced
  // after a successful call, when it is still NULL.
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (print (reply.get ()), "('back', 2, objectpath '" + object_path (1) + "')");

  /* And hear its signals, once subscribed again. */
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 2, "Changed", nullptr));
  // Must follow the subscription above: D-Bus does not keep a signal for someone who subscribes
  // later, and wait_signals would then wait for nothing.
  ASSERT_TRUE (service.emit (object_path (1), kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "from", "the new owner")));
  ASSERT_TRUE (plugin.wait_signals (1));
  EXPECT_EQ (plugin.signals[0].id, 2);
}

// The names become part of the test names, so GoogleTest requires them to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Departures, OwnerLeaves, ::testing::ValuesIn (kDepartures),
                          [] (const auto &p) { return std::string (p.param.name); });

/* ---- Destroyed from its own reports --------------------------------------- */

enum class Report { Up, Down };

void
PrintTo (Report r, std::ostream *os)
{
  *os << (r == Report::Up ? "Up" : "Down");
}

class DestroyedFromReport : public Watch, public ::testing::WithParamInterface<Report> {};

TEST_P (DestroyedFromReport, NothingRunsAfterwards)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
  WeakObject proxy;
  auto destroy = [&] (RecordingPlugin &p) {
    // True in the Up run alone. By service_down the method proxies have been dropped, so in the
    // Down run proxy stays empty and must still answer false to alive () below. The pointer has to
    // be read before destroy (), since the record goes with the plugin.
    if (p.record (1)->method_proxy != nullptr)
      proxy.reset (p.record (1)->method_proxy);
    p.destroy ();
  };
  // Just one of the two slots is set. In the Down run the first service_up therefore passes
  // without a handler and the plugin lives on until the name is released.
  if (GetParam () == Report::Up)
    plugin.on_up = destroy;
  else
    plugin.on_down = destroy;
  ASSERT_TRUE (plugin.wait_ups (1));
  if (GetParam () == Report::Down)
    {
      ASSERT_TRUE (service.release_name ());
      ASSERT_TRUE (plugin.wait_downs (1));
    }
  // The counters and reports belong to the recording wrapper, not to the destroyed plugin, so
  // wait_ups, wait_downs and reports still work after get () has become NULL.
  EXPECT_EQ (plugin.get (), nullptr);
  EXPECT_FALSE (proxy.alive ());

  /* The watch went with the plugin. */
  const auto reports = plugin.reports;
  // Cause the change that a surviving watch would report next. After Up the name is still owned,
  // so it is released; after Down it is free, so it is taken again. The other way round nothing
  // would change on the bus and the test would prove nothing.
  if (GetParam () == Report::Up)
    {
      ASSERT_TRUE (service.release_name ());
    }
  else
    {
      ASSERT_TRUE (service.acquire_name ());
    }
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  EXPECT_EQ (plugin.reports, reports);
}

INSTANTIATE_TEST_SUITE_P (Reports, DestroyedFromReport,
                          ::testing::Values (Report::Up, Report::Down),
                          [] (const auto &p) {
                            return std::string (p.param == Report::Up ? "Up" : "Down");
                          });

/* ---- Registration while the service is up --------------------------------- */

TEST_F (Watch, ReRegistrationWhileUpReleasesTheOldProxiesAtOnce)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));
  WeakObject old_method (plugin.record (1)->method_proxy);
  WeakObject old_property (plugin.record (1)->property_proxy);

  // Same id, new path: this replaces the registration on object_path (0). The old proxies point at
  // the old path, so they must not outlive this call, and the table still holds one entry
  // afterwards.
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (2)));
  /* No main-loop iteration in between. */
  EXPECT_FALSE (old_method.alive ());
  EXPECT_FALSE (old_property.alive ());
  const HalvixPluginDbusConnection *record = plugin.record (1);
  EXPECT_EQ (record->method_proxy, nullptr);
  EXPECT_EQ (record->property_proxy, nullptr);
  EXPECT_STREQ (record->object_path, object_path (2).c_str ());
  EXPECT_EQ (g_hash_table_size (plugin->connections), 1u);

  /* A new id while up has no proxies either, and no service_up runs. */
  ASSERT_TRUE (plugin.add (7, service.bus_name (), object_path (1)));
  // Gives a wrongly triggered service_up, or late proxies for id 7, time to appear before the two
  // checks that rule them out.
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  EXPECT_EQ (plugin.record (7)->method_proxy, nullptr);
  EXPECT_EQ (plugin.ups, 1);

  /* Both are served at the next appearance. */
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (service.acquire_name ());
  ASSERT_TRUE (plugin.wait_ups (2));
  EXPECT_TRUE (has_proxies (plugin.record (1)));
  EXPECT_TRUE (has_proxies (plugin.record (7)));
  // The fresh proxy must use the path of the second registration, object_path (2), and not the one
  // id 1 had when the service first appeared.
  EXPECT_STREQ (g_dbus_proxy_get_object_path (plugin.record (1)->method_proxy),
                object_path (2).c_str ());
}

TEST_F (Watch, NullPropertyInterfaceMakesMethodProxiesOnly)
{
  // Declared before the registrations so that it also covers proxy creation. GIO logs a critical
  // when it is asked for a proxy with a NULL interface name, so an empty capture shows that the
  // property proxy was skipped, not attempted.
  LogCapture warnings;
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0), kMethodInterface, nullptr));
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1), kMethodInterface,
                           kPropertiesInterface)); /* ignored: names are fixed */
  ASSERT_TRUE (plugin.wait_ups (1));
  EXPECT_EQ (plugin->property_interface_name, nullptr);
  EXPECT_TRUE (has_proxies (plugin.record (1), false));
  // Id 2 gets no property proxy either, although it passed kPropertiesInterface: the first call
  // fixed the property interface as NULL for the whole plugin.
  EXPECT_TRUE (has_proxies (plugin.record (2), false));
  EXPECT_THAT (warnings.messages (), IsEmpty ());
}

/* ---- Names GIO would refuse ----------------------------------------------- */

struct BadRegistration {
  // Used both as the test name suffix and by PrintTo, so it must be unique and hold no spaces or
  // punctuation.
  const char *what;
  const char *bus_name;
  const char *object_path;
  const char *interface;
  // The one argument that may be NULL, meaning no property proxies. That is why the table has a
  // NULL case for the other three and just an empty and a malformed one here.
  const char *property_interface;
  const char *culprit; /* how the reason begins: the argument and its value */
};

/* The rules the reasons end with, in parentheses. */
#define PATH_RULE " is not a valid D-Bus object path (it must start with '/'"
// Like its two neighbours this stops inside the parenthesis, since the culprit is matched as a
// prefix. Adjacent literals join, so "bus name 'halvix'" NAME_RULE becomes one string, and the
// wording after it can change without touching the table.
#define NAME_RULE " is not a valid D-Bus bus name (it must have two or more elements"
#define INTERFACE_RULE " is not a valid D-Bus interface name (it must have two or more elements"

// Each row breaks one argument and keeps the others valid, so the reason can name just that one.
// Some break finer rules: an interface name may not contain '-' although a bus name may,
// 'org.1halvix' has an element that starts with a digit, and 'org..x' has an empty one.
const BadRegistration kBadRegistrations[] = {
    {"NullObjectPath", "org.halvix.Good", nullptr, "org.halvix.Good", nullptr,
     "the object path is NULL"},
    {"EmptyObjectPath", "org.halvix.Good", "", "org.halvix.Good", nullptr,
     "object path ''" PATH_RULE},
    {"RelativeObjectPath", "org.halvix.Good", "org/halvix", "org.halvix.Good", nullptr,
     "object path 'org/halvix'" PATH_RULE},
    {"TrailingSlash", "org.halvix.Good", "/org/halvix/", "org.halvix.Good", nullptr,
     "object path '/org/halvix/'" PATH_RULE},
    {"NullBusName", nullptr, "/org/halvix", "org.halvix.Good", nullptr, "the bus name is NULL"},
    {"EmptyBusName", "", "/org/halvix", "org.halvix.Good", nullptr, "bus name ''" NAME_RULE},
    {"BusNameWithoutDot", "halvix", "/org/halvix", "org.halvix.Good", nullptr,
     "bus name 'halvix'" NAME_RULE},
    {"BusNameDigitElement", "org.1halvix", "/org/halvix", "org.halvix.Good", nullptr,
     "bus name 'org.1halvix'" NAME_RULE},
    {"NullInterface", "org.halvix.Good", "/org/halvix", nullptr, nullptr,
     "the interface name is NULL"},
    {"InterfaceWithoutDot", "org.halvix.Good", "/org/halvix", "Good", nullptr,
     "interface name 'Good'" INTERFACE_RULE},
    {"InterfaceWithDash", "org.halvix.Good", "/org/halvix", "org.halvix-x.Good", nullptr,
     "interface name 'org.halvix-x.Good'" INTERFACE_RULE},
    {"BadPropertyInterface", "org.halvix.Good", "/org/halvix", "org.halvix.Good", "org..x",
     "property interface name 'org..x'" INTERFACE_RULE},
    {"EmptyPropertyInterface", "org.halvix.Good", "/org/halvix", "org.halvix.Good", "",
     "property interface name ''" INTERFACE_RULE},
};

void
PrintTo (const BadRegistration &r, std::ostream *os)
{
  *os << r.what;
}

// Needs no service and no main loop: a refused registration starts no watch, as the watcher_id of
// 0 at the end of the test confirms.
class BadNames : public ::testing::TestWithParam<BadRegistration> {};

TEST_P (BadNames, FirstRegistrationIsRefusedWithNothingStoredAndSaysWhy)
{
  const BadRegistration &r = GetParam ();
  ModePlugin plugin;
  // Created after the plugin, so that it holds just what the registration logs. The count of
  // exactly one message below relies on this.
  LogCapture debug (nullptr, G_LOG_LEVEL_DEBUG);
  EXPECT_FALSE (halvix_plugin_dbus_setup_connection (plugin.get (), 1, r.bus_name, r.object_path,
                                                     r.interface, r.property_interface));
  /* The result stays FALSE; the reason goes to the debug log, and the
   * check returns it. */
  ASSERT_EQ (debug.messages ().size (), 1u);
  EXPECT_THAT (debug.messages ()[0],
               StartsWith (std::string ("halvix_plugin_dbus_setup_connection: id 1 not registered: ") +
                           r.culprit));
  GError *error = nullptr;
  EXPECT_FALSE (halvix_plugin_dbus_check_connection (plugin.get (), r.bus_name, r.object_path,
                                                     r.interface, r.property_interface, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  EXPECT_THAT (error->message, StartsWith (r.culprit));
  // The StartsWith checks pin only the beginning of the reason. This one ties the two texts
  // together to the last character, so the log and the returned error cannot drift apart.
  EXPECT_THAT (debug.messages ()[0], EndsWith (error->message));
  g_error_free (error);
  EXPECT_EQ (g_hash_table_size (plugin->connections), 0u);
  // The names must stay NULL because the first registration that succeeds fixes them. A name left
  // behind by a refused call would otherwise be imposed on the later ones.
  EXPECT_EQ (plugin->bus_name, nullptr);
  EXPECT_EQ (plugin->interface_name, nullptr);
  EXPECT_EQ (plugin->property_interface_name, nullptr);
  EXPECT_EQ (plugin->watcher_id, 0u);
}

INSTANTIATE_TEST_SUITE_P (Cases, BadNames, ::testing::ValuesIn (kBadRegistrations),
                          [] (const auto &p) { return std::string (p.param.what); });

TEST_F (Watch, LaterRegistrationsCheckOnlyTheirObjectPath)
{
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  // Kept to show that later registrations, refused or accepted, join the existing watch instead of
  // starting another.
  const guint watcher = plugin->watcher_id;

  EXPECT_FALSE (halvix_plugin_dbus_setup_connection (plugin.get (), 2, "org.halvix.Good",
                                                     "not/a/path", kMethodInterface, nullptr));
  // Id 1 is already registered. The refusal has to come before the old record is touched: the
  // checks below still find it with object_path (0).
  EXPECT_FALSE (halvix_plugin_dbus_setup_connection (plugin.get (), 1, "org.halvix.Good", nullptr,
                                                     kMethodInterface, nullptr));
  /* Names of later calls are not used, so they are not checked either. */
  EXPECT_TRUE (halvix_plugin_dbus_setup_connection (plugin.get (), 3, nullptr,
                                                    object_path (1).c_str (), "bad", "bad"));
  EXPECT_EQ (plugin.record (2), nullptr);
  EXPECT_STREQ (plugin.record (1)->object_path, object_path (0).c_str ());
  // Ids 1 and 3; the refused id 2 left no entry.
  EXPECT_EQ (g_hash_table_size (plugin->connections), 2u);
  EXPECT_EQ (plugin->watcher_id, watcher);

  ASSERT_TRUE (plugin.wait_ups (1));
  EXPECT_TRUE (has_proxies (plugin.record (3)));
}

/* ---- The proxy mode ------------------------------------------------------- */

TEST_F (Watch, TheModeIsChosenBeforeTheFirstRegistrationOnly)
{
  EXPECT_TRUE (halvix_plugin_dbus_set_lean (plugin.get (), TRUE));
  EXPECT_TRUE (halvix_plugin_dbus_set_lean (plugin.get (), FALSE));
  /* A refused registration fixes nothing. */
  EXPECT_FALSE (plugin.add (1, service.bus_name (), "not a path"));
  // Accepted because the registration above was refused. It is also needed: the call before that
  // one left the default mode, and the flags compared at the end are those of lean_mode ().
  EXPECT_TRUE (halvix_plugin_dbus_set_lean (plugin.get (), lean_mode ()));

  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
  // Once a registration has succeeded both values are refused, including the one already in force.
  // FALSE therefore means "too late", not "no change".
  EXPECT_FALSE (halvix_plugin_dbus_set_lean (plugin.get (), !lean_mode ()));
  EXPECT_FALSE (halvix_plugin_dbus_set_lean (plugin.get (), lean_mode ()));

  ASSERT_TRUE (plugin.wait_ups (1));
  // Combining enumerators with | gives an int, which C++ does not convert back to the enum, hence
  // the cast. The flags are compared as a whole, so adding or dropping one in the plugin must be
  // matched here.
  const auto lean_flags = static_cast<GDBusProxyFlags> (
      G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
      G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START
#if GLIB_CHECK_VERSION(2, 72, 0)
      | G_DBUS_PROXY_FLAGS_NO_MATCH_RULE
#endif
      );
  const HalvixPluginDbusConnection *record = plugin.record (1);
  for (GDBusProxy *proxy : {record->method_proxy, record->property_proxy})
    EXPECT_EQ (g_dbus_proxy_get_flags (proxy), lean_mode () ? lean_flags : kDefaultProxyFlags);
}

/* ---- What the record keeps of the caller's -------------------------------- */

/* The caller's strings are overwritten and freed right after the calls
 * that take them. */
TEST_F (Watch, NamesPathAndSignalNameAreCopied)
{
  auto fresh = [] (const std::string &text) { return g_strdup (text.c_str ()); };
  auto drop = [] (gchar *text) {
    // Freed memory often still holds its old text, so freeing alone could hide a kept pointer.
    // Overwriting first makes such a pointer read as a row of 'x' and fail the comparisons.
    memset (text, 'x', strlen (text));
    g_free (text);
  };
  gchar *bus_name = fresh (service.bus_name ());
  gchar *path = fresh (object_path (1));
  gchar *interface = fresh (kMethodInterface);
  gchar *property_interface = fresh (kPropertiesInterface);
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin.get (), 4, bus_name, path, interface,
                                                    property_interface));
  for (gchar *text : {bus_name, path, interface, property_interface})
    drop (text);

  // The signal name is gone before the service emits anything, so the delivery checked below can
  // only be matched against a copy.
  plugin.on_up = [&] (RecordingPlugin &p) {
    gchar *signal = fresh ("Changed");
    EXPECT_TRUE (halvix_plugin_dbus_setup_signal (p.get (), 4, signal, nullptr));
    drop (signal);
  };
  ASSERT_TRUE (plugin.wait_ups (1));
  const HalvixPluginDbusConnection *record = plugin.record (4);
  ASSERT_TRUE (has_proxies (record));
  EXPECT_STREQ (record->object_path, object_path (1).c_str ());
  EXPECT_STREQ (g_dbus_proxy_get_object_path (record->method_proxy), object_path (1).c_str ());
  EXPECT_STREQ (g_dbus_proxy_get_object_path (record->property_proxy), object_path (1).c_str ());
  EXPECT_STREQ (g_dbus_proxy_get_interface_name (record->method_proxy), kMethodInterface);
  EXPECT_STREQ (g_dbus_proxy_get_interface_name (record->property_proxy), kPropertiesInterface);
  EXPECT_STREQ (plugin->bus_name, service.bus_name ().c_str ());

  ASSERT_TRUE (service.emit (object_path (1), kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v")));
  ASSERT_TRUE (plugin.wait_signals (1));
  EXPECT_EQ (plugin.signals[0].id, 4);
  EXPECT_EQ (plugin.signals[0].parameters, "('k', 'v')");
  VariantPtr name (halvix_plugin_dbus_get_property (
      plugin.get (), 4, g_variant_new ("(ss)", kMethodInterface, "Name"), nullptr));
  // Get replies with a tuple holding one variant, which prints as '<...>' followed by the comma of
  // a one-element tuple. 'Object1' belongs to object_path (1), so the call went to the copied
  // path.
  EXPECT_EQ (print (name.get ()), "(<'Object1'>,)");
}

/* ---- Init on storage of the caller's -------------------------------------- */

void
note_vanished (GDBusConnection *, const gchar *, gpointer reported)
{
  *static_cast<bool *> (reported) = true;
}

/* Init ignores what the storage held: a deinit right after it stops no
 * watch (a stale watcher_id would stop someone else's, here the test's, and
 * the test's own unwatch would then warn) and logs nothing. */
TEST (Storage, InitOnGarbageThenDeinitWithoutRegistrationLogsNothing)
{
  MainContextScope context;
  EvhostProducer *producer = evhost_producer_new ();
  bool reported = false;
  // A real, running watch, whose id GIO would accept from anyone. Waiting for its first report
  // makes sure it is established before the plugin's storage is given that id.
  const guint others = g_bus_watch_name (G_BUS_TYPE_SYSTEM, "org.halvix.Test.Nobody",
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, note_vanished,
                                         &reported, nullptr);
  ASSERT_TRUE (wait_until ([&] { return reported; }, "the test's own watch"));

  // The rounds fail in different ways. With 0xa5 in every byte watcher_id is an id GIO does not
  // know, and unwatching it warns at once. A live id would be stopped silently, which shows only
  // at g_bus_unwatch_name after the loop.
  for (const bool stale_watch : {false, true})
    {
      SCOPED_TRACE (stale_watch ? "a live watch's id in watcher_id" : "0xa5 throughout");
      alignas (HalvixPluginDbus) unsigned char storage[sizeof (HalvixPluginDbus)];
      memset (storage, 0xa5, sizeof storage);
      auto *plugin = reinterpret_cast<HalvixPluginDbus *> (storage);
      if (stale_watch)
        plugin->watcher_id = others;
      halvix_plugin_dbus_init (plugin, &producer);
      // Has to come after init, which sets the default mode whatever the storage held.
      if (lean_mode ())
        {
          EXPECT_TRUE (halvix_plugin_dbus_set_lean (plugin, TRUE));
        }
      halvix_plugin_dbus_deinit (plugin);
      drain_main_context ();
    }
  g_bus_unwatch_name (others);
  evhost_producer_free (producer);
}

/* A host may reuse a lean plugin's storage without deinit (leaking what
 * the record held): init there starts in the default mode. */
TEST (Storage, InitOnALeanRecordNeverDeinitedStartsInTheDefaultMode)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  EvhostProducer *producer = evhost_producer_new ();
  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);
  ASSERT_TRUE (halvix_plugin_dbus_set_lean (plugin, TRUE));
  // Saved before the second init, which puts new tables in their place. Nothing else points to the
  // old ones then, so the test destroys them itself.
  GHashTable *leaked[] = {plugin->parent.events, plugin->connections};
  halvix_plugin_dbus_init (plugin, &producer);
  for (GHashTable *table : leaked)
    g_hash_table_destroy (table);

  int ups = 0;
  plugin->user_data = &ups;
  // Set after the second init because init clears this slot. The lambda cannot capture and still
  // be a function pointer, so it reaches the counter through user_data.
  plugin->service_up = [] (HalvixPluginDbus *p) { (*static_cast<int *> (p->user_data))++; };
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin, 1, service.bus_name ().c_str (),
                                                    object_path (0).c_str (), kMethodInterface,
                                                    nullptr));
  ASSERT_TRUE (wait_until ([&] { return ups == 1; }, "service_up"));
  const GDBusProxy *proxy = static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (1)))->method_proxy;
  ASSERT_NE (proxy, nullptr);
  EXPECT_EQ (g_dbus_proxy_get_flags (const_cast<GDBusProxy *> (proxy)), kDefaultProxyFlags);
  // The second sign of the mode: a default proxy carries the well-known name, while a lean one
  // would carry the owner's unique name.
  EXPECT_EQ (g_dbus_proxy_get_name (const_cast<GDBusProxy *> (proxy)), service.bus_name ());
  halvix_plugin_dbus_destroy (plugin);
  drain_main_context ();
  evhost_producer_free (producer);
}

/* ---- Empty slots ---------------------------------------------------------- */

TEST_F (Watch, EmptyServiceSlotsDoNothing)
{
  /* Storage of the caller's: init must clear service_up and service_down
   * and leave signal_received and user_data alone. */
  HalvixPluginDbus storage;
  // Init leaves signal_received as it finds it, so the NULL expected below comes from this memset.
  // With uninitialised storage that check, and the signal emitted later, would meet a random
  // pointer.
  memset (&storage, 0, sizeof storage);
  // Static so that the two lambdas can set it without a capture and still fit the function pointer
  // slots.
  static bool stale_slot_ran = false;
  storage.service_up = [] (HalvixPluginDbus *) { stale_slot_ran = true; };
  storage.service_down = [] (HalvixPluginDbus *) { stale_slot_ran = true; };
  EvhostProducer *producer = plugin.producer ();
  halvix_plugin_dbus_init (&storage, &producer);
  if (lean_mode ())
    {
      ASSERT_TRUE (halvix_plugin_dbus_set_lean (&storage, TRUE));
    }
  EXPECT_EQ (storage.service_up, nullptr);
  EXPECT_EQ (storage.service_down, nullptr);
  EXPECT_EQ (storage.signal_received, nullptr);

  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (&storage, 1, service.bus_name ().c_str (),
                                                    object_path (0).c_str (), kMethodInterface,
                                                    kPropertiesInterface));
  auto *record = static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (storage.connections, GINT_TO_POINTER (1)));
  // With service_up empty there is no report to wait for, so the record itself is polled, here for
  // the proxies and further down for their release.
  ASSERT_TRUE (wait_until ([&] { return record->method_proxy != nullptr; }, "proxies"));
  EXPECT_TRUE (halvix_plugin_dbus_setup_signal (&storage, 1, "Changed", nullptr));
  ASSERT_TRUE (service.emit (object_path (0), kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v")));
  drain_main_context ();

  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (wait_until ([&] { return record->method_proxy == nullptr; }, "release"));
  // The three entry points are also called directly, so that each certainly meets its empty slot
  // whatever the bus delivered before.
  halvix_plugin_dbus_service_up (&storage);
  halvix_plugin_dbus_service_down (&storage);
  halvix_plugin_dbus_signal_received (&storage, 1, nullptr);
  EXPECT_FALSE (stale_slot_ran);
  halvix_plugin_dbus_deinit (&storage);
}

/* ---- Deinit while the service is up --------------------------------------- */

/* The undeclare slot records each call and what it finds in place. */
struct UndeclareProbe {
  // The slot is a plain function without a user argument, so what it records has to be static.
  // Static values outlive a test, which is why the test clears ids before it installs the probe.
  static inline std::vector<int> ids;
  // Latched: every call combines its finding with the earlier ones, so a single undeclare that
  // came after the proxies were dropped leaves it false.
  static inline bool             proxies_in_place = true;
  static inline HalvixPluginUndeclareEventFunc original = nullptr;

  static void undeclare (HalvixPlugin *base, int id)
  {
    // Valid only as long as the base plugin, parent, is the first member of HalvixPluginDbus, so
    // that both share one address.
    auto *plugin = reinterpret_cast<HalvixPluginDbus *> (base);
    ids.push_back (id);
    GHashTableIter iter;
    gpointer value;
    proxies_in_place = proxies_in_place && plugin->connections != nullptr;
    if (plugin->connections != nullptr)
      {
        g_hash_table_iter_init (&iter, plugin->connections);
        while (g_hash_table_iter_next (&iter, nullptr, &value))
          proxies_in_place = proxies_in_place &&
                             static_cast<HalvixPluginDbusConnection *> (value)->method_proxy;
      }
    // The real undeclare still has to run, or the events would stay declared and the probe would
    // change what it observes.
    original (base, id);
  }
};

TEST_F (Watch, DeinitWhileUpUndeclaresFirstSkipsServiceDownAndReleasesEveryProxy)
{
  UndeclareProbe::ids.clear ();
  // Must be saved before the slot is overwritten; otherwise the probe would call itself without
  // end.
  UndeclareProbe::original = plugin.base ()->undeclare_event;
  plugin.base ()->undeclare_event = UndeclareProbe::undeclare;

  ASSERT_TRUE (halvix_plugin_declare_event (plugin.base (), 10, (gpointer) "ten", nullptr));
  ASSERT_TRUE (halvix_plugin_declare_event (plugin.base (), 20, (gpointer) "twenty", nullptr));
  for (int id : {1, 2, 3})
    ASSERT_TRUE (plugin.add (id, service.bus_name (), object_path (static_cast<unsigned> (id - 1))));
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));

  // Six entries, two for each id. The unique_ptr keeps every WeakObject at one address while the
  // vector grows.
  std::vector<std::unique_ptr<WeakObject>> proxies;
  for (int id : {1, 2, 3})
    {
      proxies.push_back (std::make_unique<WeakObject> (plugin.record (id)->method_proxy));
      proxies.push_back (std::make_unique<WeakObject> (plugin.record (id)->property_proxy));
    }

  plugin.destroy ();

  // The plugin keeps its events in a hash table, so the order in which they are undeclared is not
  // fixed.
  EXPECT_THAT (UndeclareProbe::ids, ::testing::UnorderedElementsAre (10, 20));
  EXPECT_TRUE (UndeclareProbe::proxies_in_place);
  for (const auto &proxy : proxies)
    EXPECT_FALSE (proxy->alive ());
  EXPECT_EQ (evhost_producer_is_declared (plugin.producer (), 1), FALSE);
  EXPECT_EQ (evhost_producer_is_declared (plugin.producer (), 2), FALSE);

  /* The watch is gone: the service leaving is reported to nobody. */
  service.kill (SIGKILL);
  drain_main_context ();
  // The single "up" covers two things: destroying the plugin while the service is up does not
  // report a service_down, and neither does the kill after it.
  EXPECT_THAT (plugin.reports, ElementsAre ("up"));
}

}  // namespace
