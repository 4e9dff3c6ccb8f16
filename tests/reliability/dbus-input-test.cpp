/* Security and bad input on a private bus.
 *
 * Only the owner of the watched name speaks for it: a signal from any other
 * connection, or from the owner on another interface or an unregistered
 * path, never reaches signal_received. Bad input gets its documented
 * result (FALSE, NULL with an error, or nothing), never a crash or a leak,
 * and leaves the plugin's tables as they were.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "odd-service.h"
#include "reliability.h"

namespace {

namespace ht = halvix::test;
using namespace halvix::reliability;

// send_directly and the OddService test open their own way to the bus, so they take its address
// from ht::system_bus () instead of using the plugin's connection.
HALVIX_TEST_SYSTEM_BUS (ht::kBusConfig);

/* ---- Security -------------------------------------------------------------- */

enum class Sender {
  Owner,          /* the service that owns the watched name */
  OtherService,   /* another service process, broadcasting */
  DirectImpostor, /* another connection, sending to the plugin's connection alone */
};

// One way a signal can differ from the one the plugin wants, which is "Changed" on
// kMethodInterface from the owner at object 0. The fields go unchanged into the emit calls.
struct ForeignSignal {
  const char *name;
  Sender      sender;
  // The test registers objects 0 and 1, so a row that needs an unregistered path has to use 2 or
  // higher.
  unsigned    object;     /* object path index; 0 is registered */
  const char *interface;
  const char *signal;
};

// Each row departs from the wanted signal in a single respect (sender, interface, path or signal
// name) and keeps the rest right, so a failing row names the check that let the signal through.
const ForeignSignal kForeignSignals[] = {
  { "NonOwnerBroadcastOnTheSamePathAndInterface", Sender::OtherService, 0, ht::kMethodInterface,
    "Changed" },
  { "NonOwnerSentDirectlyToThePlugin", Sender::DirectImpostor, 0, ht::kMethodInterface,
    "Changed" },
  { "OwnerOnTheRightPathWithAnotherInterface", Sender::Owner, 0, ht::kOtherInterface, "Changed" },
  { "OwnerOnAnUnregisteredPath", Sender::Owner, 2, ht::kMethodInterface, "Changed" },
  { "OwnerWithAnotherSignalName", Sender::Owner, 0, ht::kMethodInterface, "Tick" },
};

class ForeignSignalTest : public ::testing::TestWithParam<ForeignSignal> {};

/* Sends the signal from a connection of its own, addressed to the plugin's
 * connection, then makes a round trip to that connection: its worker has
 * queued the signal for the main context once the reply is back. */
void
send_directly (const std::string &path, const ForeignSignal &s, GDBusConnection *target)
{
  GError *error = nullptr;
  // The message bus flag makes GIO say Hello to the bus, which gives this connection a unique name
  // of its own. Without it the bus would not route its messages.
  GDBusConnection *impostor = g_dbus_connection_new_for_address_sync (
      ht::system_bus ().address ().c_str (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A fatal assertion in a helper leaves only the helper. The calling test is marked as failed but
  // still runs its remaining checks.
  ASSERT_NE (impostor, nullptr) << error->message;
  const char *destination = g_dbus_connection_get_unique_name (target);
  // The arguments are built anew in each round because g_dbus_connection_emit_signal consumes the
  // floating variant it is given.
  for (int i = 0; i < 5; i++)
    EXPECT_TRUE (g_dbus_connection_emit_signal (impostor, destination, path.c_str (),
                                                s.interface, s.signal,
                                                g_variant_new ("(ss)", "impostor", "1"), &error));
  // GDBus answers Ping itself in the target's worker thread, so this blocking call returns
  // although no main context is being run here. Messages from one sender to one receiver keep
  // their order, so the reply proves that the five signals sent before it have been received.
  GVariant *pong = g_dbus_connection_call_sync (impostor, destination, "/",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                &error);
  EXPECT_NE (pong, nullptr) << (error != nullptr ? error->message : "");
  if (pong != nullptr)
    g_variant_unref (pong);
  g_clear_error (&error);
  g_dbus_connection_close_sync (impostor, nullptr, nullptr);
  g_object_unref (impostor);
}

// Absence can't be waited for, so the test sends the foreign signal first and a genuine one from
// the owner after it. Once the genuine one has arrived, a recorded count of exactly one shows that
// nothing foreign got through.
TEST_P (ForeignSignalTest, NeverReachesSignalReceived)
{
  const ForeignSignal &s = GetParam ();
  KeepProcessOnBusLoss shared; /* the plugin's connection, to address it */
  ht::ServiceProcess owner;
  ASSERT_TRUE (owner.start ());
  ht::ServiceProcess other;
  ASSERT_TRUE (other.start ());

  ht::ModePlugin plugin;
  // The callback is set before the first add, so it is in place whenever the service is reported
  // up.
  plugin.on_up = [] (ht::RecordingPlugin &p) { subscribe_all (p.get (), "Changed"); };
  ASSERT_TRUE (plugin.add (1, owner.bus_name (), ht::object_path (0)));
  // The second record shares the bus name of the first. That is why a single up is awaited below,
  // and why a signal credited to the wrong record would show as id 2.
  ASSERT_TRUE (plugin.add (2, owner.bus_name (), ht::object_path (1)));
  ASSERT_TRUE (plugin.wait_ups (1));

  const std::string path = ht::object_path (s.object);
  GVariant *args = g_variant_new ("(ss)", "impostor", "1");
  switch (s.sender)
    {
    // The owner rows have the right sender, so only the interface, path or signal name can keep
    // them out.
    case Sender::Owner: ASSERT_TRUE (owner.emit (path, s.interface, s.signal, args, 5)); break;
    case Sender::OtherService:
      ASSERT_TRUE (other.emit (path, s.interface, s.signal, args, 5));
      break;
    case Sender::DirectImpostor:
      // send_directly builds its own arguments, so nothing in this branch takes over the floating
      // variant made above. Sinking it and dropping the reference frees it.
      g_variant_unref (g_variant_ref_sink (args));
      send_directly (path, s, shared.get ());
      break;
    }
  // Dispatches what is already queued, so that a foreign signal wrongly let through is recorded
  // before the owner's signal is sent.
  ht::drain_main_context ();

  /* The owner's own signal still arrives, and it is the only one. */
  ASSERT_TRUE (owner.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                           g_variant_new ("(ss)", "owner", "1")));
  ASSERT_TRUE (plugin.wait_signals (1));
  // wait_signals may be satisfied by the first arrival. Draining once more lets any further queued
  // signal be recorded before the count is checked.
  ht::drain_main_context ();
  ASSERT_EQ (plugin.signals.size (), 1u);
  // Object 0 was registered under id 1, so the signal has to be credited to that id.
  EXPECT_EQ (plugin.signals[0].id, 1);
  // Foreign signals carry 'impostor' as their first string, so the text shows who sent the one
  // that arrived, which the count alone would not.
  EXPECT_EQ (plugin.signals[0].parameters, "('owner', '1')");
}

INSTANTIATE_TEST_SUITE_P (Security, ForeignSignalTest, ::testing::ValuesIn (kForeignSignals),
                          [] (const auto &param_info) {
                            // GoogleTest appends this to the test name, as in
                            // NeverReachesSignalReceived/OwnerWithAnotherSignalName. Row names
                            // must therefore be unique and hold only letters, digits and
                            // underscores.
                            return std::string (param_info.param.name);
                          });

/* ---- Bad registrations ------------------------------------------------------ */

constexpr char kName[] = "org.halvix.Test.Unowned";
constexpr char kPath[] = "/org/halvix/Test/Object0";
constexpr char kIface[] = "org.halvix.Test.Methods";
constexpr char kProps[] = "org.freedesktop.DBus.Properties";

// One call of halvix_plugin_dbus_setup_connection: the fields from id to property_interface are
// its arguments, and result is what it has to return.
struct Registration {
  const char *name;
  bool        names_fixed; /* a valid registration (id 1) came first */
  int         id;
  const char *bus_name;
  const char *object_path;
  const char *interface;
  const char *property_interface;
  gboolean    result;
};

// Each row that expects FALSE spoils one argument and takes valid constants for the others, so the
// refusal can only come from that argument. A new row should keep to this.
const Registration kRegistrations[] = {
  /* The first registration checks every name. */
  { "NullBusName", false, 1, nullptr, kPath, kIface, kProps, FALSE },
  { "InvalidBusName", false, 1, "not a bus name", kPath, kIface, kProps, FALSE },
  { "BusNameWithEmptyElement", false, 1, "org..halvix", kPath, kIface, kProps, FALSE },
  { "NullObjectPath", false, 1, kName, nullptr, kIface, kProps, FALSE },
  { "RelativeObjectPath", false, 1, kName, "org/halvix", kIface, kProps, FALSE },
  { "ObjectPathWithTrailingSlash", false, 1, kName, "/org/halvix/", kIface, kProps, FALSE },
  { "EmptyObjectPath", false, 1, kName, "", kIface, kProps, FALSE },
  { "NullInterface", false, 1, kName, kPath, nullptr, kProps, FALSE },
  { "InvalidInterface", false, 1, kName, kPath, "nodots", kProps, FALSE },
  { "InvalidPropertyInterface", false, 1, kName, kPath, kIface, "bad..iface", FALSE },
  /* Later ones check the object path alone; the names are ignored. */
  { "LaterInvalidObjectPathForANewId", true, 2, kName, "/bad path", kIface, kProps, FALSE },
  { "LaterInvalidObjectPathForTheSameId", true, 1, kName, "", kIface, kProps, FALSE },
  { "LaterNullObjectPath", true, 2, kName, nullptr, kIface, kProps, FALSE },
  { "LaterNamesAreIgnoredEvenWhenInvalid", true, 2, nullptr, "/org/halvix/Test/Object1",
    "nodots", "bad..iface", TRUE },
};

class BadRegistration : public ::testing::TestWithParam<Registration> {};

// Takes a snapshot of the record count, the watch and the record of id 1, makes the call, and
// compares. A refusal has to leave all three as they were; the accepted row has to add one record.
TEST_P (BadRegistration, HasItsDocumentedResultAndStoresNothingWrong)
{
  const Registration &r = GetParam ();
  ht::ModePlugin plugin;
  HalvixPluginDbusConnection *first = nullptr;
  if (r.names_fixed)
    {
      ASSERT_TRUE (plugin.add (1, kName, kPath));
      // Stays NULL when no valid registration came first, in which case the later comparison
      // demands that id 1 has no record at all.
      first = plugin.record (1);
    }
  const guint records = g_hash_table_size (plugin->connections);
  const guint watch = plugin->watcher_id;

  EXPECT_EQ (halvix_plugin_dbus_setup_connection (plugin.get (), r.id, r.bus_name,
                                                  r.object_path, r.interface,
                                                  r.property_interface),
             r.result);

  if (!r.result)
    {
      EXPECT_EQ (g_hash_table_size (plugin->connections), records);
      EXPECT_EQ (plugin->watcher_id, watch);
      // The count alone would miss a replacement under the same id. In
      // LaterInvalidObjectPathForTheSameId it is 1 before and after, so the pointer is compared as
      // well.
      EXPECT_EQ (plugin.record (1), first) << "a refused registration replaced a record";
    }
  else
    {
      // The accepted row registers the new id 2, so the table grows from one record to two.
      EXPECT_EQ (g_hash_table_size (plugin->connections), records + 1);
    }
  if (r.names_fixed)
    {
      // In the accepted row the call passed NULL, "nodots" and "bad..iface", yet the names of the
      // first registration must still be stored. The first add gave no interfaces, so this also
      // relies on its defaults being equal to kIface and kProps.
      EXPECT_STREQ (plugin->bus_name, kName);
      EXPECT_STREQ (plugin->interface_name, kIface);
      EXPECT_STREQ (plugin->property_interface_name, kProps);
    }
  else
    {
      // The rows without an earlier registration all expect FALSE, so no name may have been kept.
      // A name left behind would count as fixed for the next registration.
      EXPECT_EQ (plugin->bus_name, nullptr);
      EXPECT_EQ (plugin->interface_name, nullptr);
      // GIO's watch ids are greater than zero, so 0 means that no watch was started.
      EXPECT_EQ (plugin->watcher_id, 0u);
    }
  // Runs anything the registration left queued while the plugin still exists, so that a stray
  // callback shows up in this test.
  ht::drain_main_context ();
}

INSTANTIATE_TEST_SUITE_P (Input, BadRegistration, ::testing::ValuesIn (kRegistrations),
                          [] (const auto &param_info) {
                            return std::string (param_info.param.name);
                          });

/* ---- Bad calls ---------------------------------------------------------------- */

/* A plugin with id 1 registered on a live service (with or without a
 * property interface) or on a name nobody owns. */
enum class Setup { Up, UpWithoutProperties, Down };

// Selects the call under test. SetupSignal has no error parameter, so its row can expect only
// FALSE and no error.
enum class CallKind { Method, Property, SetupSignal, ListDispatch };

// One refused call: the state to prepare, the call to make, and the error it has to leave.
struct BadCall {
  const char *name;
  Setup       setup;
  CallKind    kind;
  int         id;
  // Passes NULL as the error location. The local error then stays NULL, so such rows expect
  // no_error.
  bool        null_error;
  // Lists must have an even length. Lengths 3 and 1 are refused for that reason, while 0 is even
  // and leaves the undeclared id 99 as the cause of the refusal.
  int         list_length;  /* ListDispatch */
  /* The documented result: a NULL reply (or FALSE) and this error, or none. */
  GQuark    (*domain) ();
  // Compared only when domain gives a quark other than 0; the no_error rows fill in 0.
  int         code;
};

// Error quarks are registered at run time and G_IO_ERROR expands to a function call, so the table
// holds these functions and the test calls them when it compares.
GQuark no_error () { return 0; }
GQuark io_error () { return G_IO_ERROR; }
GQuark plugin_error () { return HALVIX_PLUGIN_ERROR; }

// Id 1 is the one that the test registers and declares; 99 is neither, so it stands for an unknown
// id in every kind of call.
const BadCall kBadCalls[] = {
  { "MethodCallForAnIdWithoutRecord", Setup::Up, CallKind::Method, 99, false, 0, io_error,
    G_IO_ERROR_NOT_FOUND },
  { "MethodCallForAnIdWithoutRecordNoErrorLocation", Setup::Up, CallKind::Method, 99, true, 0,
    no_error, 0 },
  { "PropertyReadForAnIdWithoutRecord", Setup::Up, CallKind::Property, 99, false, 0, io_error,
    G_IO_ERROR_NOT_FOUND },
  { "PropertyReadWithoutPropertyInterface", Setup::UpWithoutProperties, CallKind::Property, 1,
    false, 0, io_error, G_IO_ERROR_NOT_SUPPORTED },
  { "MethodCallWhileTheServiceIsDown", Setup::Down, CallKind::Method, 1, false, 0, io_error,
    G_IO_ERROR_NOT_CONNECTED },
  { "MethodCallWhileDownNoErrorLocation", Setup::Down, CallKind::Method, 1, true, 0, no_error,
    0 },
  { "PropertyReadWhileTheServiceIsDown", Setup::Down, CallKind::Property, 1, false, 0, io_error,
    G_IO_ERROR_NOT_CONNECTED },
  { "PropertyReadWhileDownNoErrorLocation", Setup::Down, CallKind::Property, 1, true, 0,
    no_error, 0 },
  { "SetupSignalForAnIdWithoutRecord", Setup::Up, CallKind::SetupSignal, 99, false, 0, no_error,
    0 },
  { "OddListOnTheDbusPlugin", Setup::Up, CallKind::ListDispatch, 1, false, 3, plugin_error,
    HALVIX_PLUGIN_ERROR_INVALID_LIST },
  { "OddListNoErrorLocation", Setup::Up, CallKind::ListDispatch, 1, true, 1, no_error, 0 },
  { "ListForAnUndeclaredIdNoErrorLocation", Setup::Up, CallKind::ListDispatch, 99, true, 0,
    no_error, 0 },
};

class BadCallTest : public ::testing::TestWithParam<BadCall> {};

// Brings the plugin to the wanted state, notes its tables, makes the one bad call, then checks the
// result, the error and that the tables are unchanged.
TEST_P (BadCallTest, FailsAsDocumentedAndChangesNothing)
{
  const BadCall &c = GetParam ();
  // Declared for all rows so that it outlives the plugin, but started only when the row needs a
  // live service.
  ht::ServiceProcess service;
  if (c.setup != Setup::Down)
    {
      ASSERT_TRUE (service.start ());
    }
  const std::string bus_name =
      c.setup == Setup::Down ? ht::unique_bus_name ("org.halvix.Test.Nobody") : service.bus_name ();
  ht::ModePlugin plugin;
  // Id 1 is declared so that the odd lists sent to it are refused for their length and not for an
  // undeclared id.
  ASSERT_TRUE (halvix_plugin_declare_event (plugin.base (), 1, nullptr, nullptr));
  ASSERT_TRUE (plugin.add (1, bus_name, ht::object_path (0), ht::kMethodInterface,
                           c.setup == Setup::UpWithoutProperties ? nullptr
                                                                 : ht::kPropertiesInterface));
  // A name without an owner is reported as down even though it was never up, so both states have a
  // callback to wait for. Calling earlier would test a plugin that doesn't yet know the state of
  // its service.
  ASSERT_TRUE (c.setup == Setup::Down ? plugin.wait_downs (1) : plugin.wait_ups (1));
  // Sets the filter that the refused setup with "Other" must leave alone.
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  HalvixPluginDbusConnection *record = plugin.record (1);
  const guint records = g_hash_table_size (plugin->connections);
  // Forgets the host calls made during the preparation, so that the count checked after a list
  // dispatch covers that dispatch alone.
  evhost_producer_clear_calls (plugin.producer ());

  GError *error = nullptr;
  GError **location = c.null_error ? nullptr : &error;
  bool failed = false;
  switch (c.kind)
    {
    case CallKind::Method:
      /* A floating argument is consumed even when refused: valgrind and
       * the leak checker would see it otherwise. */
      failed = halvix_plugin_dbus_method_call (plugin.get (), c.id, "Echo",
                                               g_variant_new ("(si)", "x", 1),
                                               location) == nullptr;
      break;
    case CallKind::Property:
      // These are ordinary Get arguments, interface and property name, so the refusal comes from
      // the id, the missing property interface or the service being down.
      failed = halvix_plugin_dbus_get_property (
                   plugin.get (), c.id, g_variant_new ("(ss)", ht::kMethodInterface, "Name"),
                   location) == nullptr;
      break;
    case CallKind::SetupSignal:
      failed = !halvix_plugin_dbus_setup_signal (plugin.get (), c.id, "Other", nullptr);
      EXPECT_STREQ (plugin->signal_name, "Changed") << "a refused setup changed the filter";
      break;
    case CallKind::ListDispatch:
      {
        // The elements are small integers stored as pointers, so g_list_free releases everything.
        // A length of 0 leaves the list NULL, which is GLib's empty list.
        GList *list = nullptr;
        for (int i = 0; i < c.list_length; i++)
          list = g_list_prepend (list, GINT_TO_POINTER (i + 1));
        failed = !halvix_plugin_dispatch_event_list (plugin.base (), c.id, list, location);
        g_list_free (list);
        // The refusal has to come before anything is passed on to the host, not after part of the
        // list has been delivered.
        EXPECT_EQ (evhost_producer_n_calls (plugin.producer ()), 0u) << "the host was called";
        break;
      }
    }

  EXPECT_TRUE (failed);
  // no_error returns 0, which is no valid quark. It covers both the rows with a NULL error
  // location and the call that has no error parameter.
  if (c.domain () == 0)
    {
      EXPECT_EQ (error, nullptr);
    }
  else if (error == nullptr)
    ADD_FAILURE () << "no error stored";
  else
    {
      EXPECT_EQ (error->domain, c.domain ()) << error->message;
      EXPECT_EQ (error->code, c.code) << error->message;
    }
  g_clear_error (&error);

  EXPECT_EQ (g_hash_table_size (plugin->connections), records);
  // The same pointer as before the call, so the record was neither dropped nor replaced.
  EXPECT_EQ (plugin.record (1), record);
  EXPECT_TRUE (halvix_plugin_event_declared (plugin.base (), 1));
  // Exactly one event, id 1: a refused call with id 99 must not declare that id in passing.
  EXPECT_EQ (g_hash_table_size (plugin.base ()->events), 1u);
}

INSTANTIATE_TEST_SUITE_P (Input, BadCallTest, ::testing::ValuesIn (kBadCalls),
                          [] (const auto &param_info) {
                            return std::string (param_info.param.name);
                          });

/* GIO would answer a NULL or invalid method name, or parameters that are
 * not a tuple, with a critical and a NULL result without an error, leaking
 * a floating argument; the calls refuse them first with
 * G_IO_ERROR_INVALID_ARGUMENT. */
TEST (BadCallArguments, InvalidMethodNamesAndParametersAreRefused)
{
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  const struct {
    const char *method;
    bool        tuple;
  } cases[] = { { nullptr, true }, { "", true }, { "Bad-Name", true }, { "Echo", false } };
  // Each case has one fault. The first three pair a bad name with a proper tuple (NULL, empty, and
  // a hyphen, which D-Bus member names can't contain); the last pairs the valid name Echo with a
  // plain string.
  for (const auto &c : cases)
    {
      GError *error = nullptr;
      // A new floating variant is needed each time, because the call consumes its argument even
      // when it refuses it.
      GVariant *parameters = c.tuple ? g_variant_new ("(si)", "x", 1) : g_variant_new_string ("x");
      EXPECT_EQ (halvix_plugin_dbus_method_call (plugin.get (), 1, c.method, parameters, &error),
                 nullptr);
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
          << (c.method != nullptr ? c.method : "NULL");
      g_clear_error (&error);
    }
  GError *error = nullptr;
  // The property read has no method name to get wrong, so only the parameters that are not a tuple
  // are tried.
  EXPECT_EQ (halvix_plugin_dbus_get_property (plugin.get (), 1, g_variant_new_string ("x"), &error),
             nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  g_clear_error (&error);
  // A valid call after all the refusals shows that they did no lasting harm: the 3 that is passed
  // in comes back in the reply.
  EXPECT_EQ (echo (plugin.get (), 1, 3).reply,
             "('ping', 3, objectpath '" + ht::object_path (0) + "')");
}

/* ---- Replies and slots --------------------------------------------------------- */

TEST (BadReply, GetWithAReplyOfAnUnexpectedTypeIsHandedBackUnconverted)
{
  const std::string name = ht::unique_bus_name ("org.halvix.Test.Odd");
  const std::string path = "/org/halvix/Test/Odd";
  OddService odd (ht::system_bus ().address (), name, path);
  ASSERT_TRUE (odd.start ());
  ht::ModePlugin plugin;
  // The odd interface is also given as the property interface, so the read is addressed to it and
  // not to the standard org.freedesktop.DBus.Properties.
  ASSERT_TRUE (plugin.add (1, name, path, kOddInterface, kOddInterface));
  ASSERT_TRUE (plugin.wait_ups (1));

  GError *error = nullptr;
  GVariant *reply = halvix_plugin_dbus_get_property (
      plugin.get (), 1, g_variant_new ("(ss)", kOddInterface, "Anything"), &error);
  EXPECT_EQ (error, nullptr);
  // A normal Get reply is a tuple holding one variant, such as (<'Object0'>,). This one holds a
  // uint32 and a string, and has to come back as it is, with no error.
  EXPECT_EQ (ht::print (reply), "(uint32 7, 'odd')");
  if (reply != nullptr)
    g_variant_unref (reply);
  g_clear_error (&error);
}

TEST (BadReply, GetWithArgumentsOfTheWrongTypeGetsTheServicesError)
{
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  ht::ModePlugin plugin;
  ASSERT_TRUE (plugin.add (1, service.bus_name (), ht::object_path (0)));
  ASSERT_TRUE (plugin.wait_ups (1));

  GError *error = nullptr;
  // A tuple, unlike the plain string in the test above, so it passes the check for one and reaches
  // the service, which then refuses its signature.
  EXPECT_EQ (halvix_plugin_dbus_get_property (plugin.get (), 1, g_variant_new ("(u)", 5), &error),
             nullptr);
  /* GIO's service side answers a Get of the wrong signature with
   * UnknownMethod; whatever it is, it reaches the caller unchanged. */
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, G_DBUS_ERROR) << error->message;
  // Tells an error sent by the service from one produced locally, which the domain alone would not
  // prove.
  EXPECT_TRUE (g_dbus_error_is_remote_error (error)) << error->message;
  g_clear_error (&error);
  // The same proxy still answers a proper read after the failed one.
  EXPECT_EQ (get_name (plugin.get (), 1).reply, "(<'Object0'>,)");
}

/* A plugin whose implementation never set its D-Bus slots: the service
 * comes, signals flow, the service goes, and nothing is called. */
TEST (EmptySlots, NullSlotsAreSkipped)
{
  ht::ServiceProcess service;
  ASSERT_TRUE (service.start ());
  EvhostProducer *producer = evhost_producer_new ();
  // Created directly and not through ModePlugin, so that no slots are filled in for the test.
  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin, 1, service.bus_name ().c_str (),
                                                    ht::object_path (0).c_str (),
                                                    ht::kMethodInterface, nullptr));
  // Looks the record up in the table at each call instead of keeping a pointer to it. Ids are
  // stored as integer keys, hence GINT_TO_POINTER.
  const auto record = [&] {
    return static_cast<HalvixPluginDbusConnection *> (
        g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (1)));
  };
  // With no slot to report that the service is up, the appearance is seen by the method proxy
  // being set, and the loss further down by its being NULL again.
  ASSERT_TRUE (ht::wait_until ([&] { return record ()->method_proxy != nullptr; },
                               "the proxies of an appearance"));
  EXPECT_TRUE (halvix_plugin_dbus_setup_signal (plugin, 1, "Changed", nullptr));
  ASSERT_TRUE (service.emit (ht::object_path (0), ht::kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v"), 3));
  // Lets the queued signals go through the plugin while the signal slot is empty, before the name
  // is released.
  ht::drain_main_context ();
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (ht::wait_until ([&] { return record ()->method_proxy == nullptr; },
                               "the proxies to be released"));

  // Calls the three entry points directly as well, so that the empty slots are met even apart from
  // bus events. Getting past these lines is the check.
  halvix_plugin_dbus_service_up (plugin);
  halvix_plugin_dbus_service_down (plugin);
  // Sinking the floating variant gives the test a reference of its own, which it drops after the
  // call.
  GVariant *unit = g_variant_ref_sink (g_variant_new ("()"));
  halvix_plugin_dbus_signal_received (plugin, 1, unit);
  g_variant_unref (unit);
  // This slot was filled, since the setup above returned TRUE. Once it is emptied the same call
  // has to return FALSE and leave the stored filter in place.
  plugin->setup_signal = nullptr;
  EXPECT_FALSE (halvix_plugin_dbus_setup_signal (plugin, 1, "Changed", nullptr));
  EXPECT_STREQ (plugin->signal_name, "Changed");

  // The plugin was created with the producer, so it is destroyed first and the producer outlives
  // it.
  halvix_plugin_dbus_destroy (plugin);
  evhost_producer_free (producer);
}

}  // namespace
