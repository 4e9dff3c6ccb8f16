/* Followed objects with every interface, against the kit's ObjectManager
 * mock in both proxy modes: interfaces joining and leaving objects that
 * stay, interfaces an object had before it was followed, calls on any
 * interface and the refusal of one it lacks, the property cache kept
 * current without a round trip, and property routes that live as long as
 * their object.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "follow-fixture.h"

namespace halvix::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// An interface outside the followed ones. It can join or come with an object without being what
// makes the object reported, and tests in which no object has it use it as the interface that must
// be refused.
constexpr char kUnfollowed[] = "org.example.Unfollowed";
// Home of the helper method that change_silently () adds, kept apart from the interfaces whose
// properties are under test.
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// Adds to the base fixture the steps and readings these tests share. The log tells events apart by
// their prefix: "+100 PATH" and "-100 PATH" are an object coming and going, "+ 100 IFACE" and "-
// 100 IFACE", with a space, an interface doing so on an object that stays, and "= 100 IFACE.PROP"
// a property route. The space is significant in every expected line.
class FullFollowTest : public FollowTest {
 protected:
  // The flag is set here because each test calls follow () itself, after adding what should exist
  // beforehand. Settings such as watch_only and full_flags are likewise changed before that call.
  void SetUp () override
  {
    FollowTest::SetUp ();
    full = true;
  }

  // The default needs its type prefix: GVariant's text parser cannot infer the type of an empty
  // dictionary, while "{'Level': <7>}" is already read as a{sv}. The text is taken as a format
  // string, so it must hold no % placeholders, and text that does not parse aborts the program.
  bool join (int n, const char *interface, const char *properties = "@a{sv} {}")
  {
    testkit::Error error;
    const bool ok = halvix_test_mock_add_managed_interface (
        mock_, item (n).c_str (), interface, g_variant_new_parsed (properties), error) != FALSE;
    // The failure is recorded here with the mock's own words, and the result is returned too, so
    // that the caller's ASSERT_TRUE can stop the test.
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }
  // Reported as "- ID IFACE" while a followed interface remains. Taking the last followed one ends
  // the object instead, with "-ID PATH" and no line for the interface itself.
  bool leave (int n, const char *interface)
  {
    testkit::Error error;
    const bool ok = halvix_test_mock_remove_managed_interface (mock_, item (n).c_str (),
                                                               interface, error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }

  // Keeps the order of the returned list, which the tests compare exactly. It is the order of
  // joining, not the alphabet: an object that had Other before Item joined gives Other, Item.
  std::vector<std::string> interfaces_of (int id)
  {
    std::vector<std::string> names;
    gchar **all = halvix_plugin_dbus_object_get_interfaces (plugin_, id);
    // A null list and an empty one both give an empty vector, so a test for "none" does not tell
    // an unknown id from an object without interfaces.
    for (gchar **name = all; name != nullptr && *name != nullptr; name++)
      names.emplace_back (*name);
    g_strfreev (all);
    return names;
  }

  /* The cached value as text, "NULL" when none. */
  std::string cached (int id, const char *interface, const char *property)
  {
    GVariant *value =
        halvix_plugin_dbus_object_get_cached_property (plugin_, id, interface, property);
    if (value == nullptr)
      return "NULL";
    // Printed without type annotations, so an integer reads "7" and a string keeps its quotes,
    // "'item1'". A cached string NULL would read "'NULL'" and cannot be taken for the missing
    // value.
    gchar *text = g_variant_print (value, FALSE);
    std::string out = text;
    g_free (text);
    // The getter hands over a reference, which is dropped once the text has been copied.
    g_variant_unref (value);
    return out;
  }

  /* Changes @property of item @n on the mock without telling anyone: a
   * read that makes a round trip sees it, a cached one does not. */
  void change_silently (int n, const char *interface, const char *property, const char *value)
  {
    testkit::Error error;
    // Python that the mock runs, for instance self.props['org.example.Item']['Name'] =
    // dbus.String('unsaid'). The value is pasted between single quotes, so it must contain no
    // quote or backslash, and the property always becomes a string.
    const std::string code = "self.props['" + std::string (interface) + "']['" + property +
                             "'] = dbus.String('" + value + "')";
    // ASSERT macros return from the function they stand in, which is why this helper is void. A
    // failure here leaves the helper alone; the calling test runs on, already marked as failed.
    ASSERT_TRUE (halvix_test_mock_add_method (mock_, item (n).c_str (), kMockInterface,
                                              "ChangeSilently", "", "", code.c_str (), error))
        << error;
    // Adding the method changes nothing yet; this call runs the assignment.
    GVariant *reply = halvix_test_mock_call (mock_, item (n).c_str (), "ChangeSilently", nullptr,
                                             error);
    ASSERT_NE (reply, nullptr) << error;
    g_variant_unref (reply);
  }

  /* A property route logging "= ID IFACE.PROP VALUE". */
  guint property_route (int id, const char *interface, const char *property,
                        int *destroyed = nullptr)
  {
    destroyed_ = destroyed;
    // Returns the route's id, or 0 when the route is refused. A null property asks for every
    // property of the interface. The callbacks capture nothing, as they must convert to plain C
    // function pointers.
    return halvix_plugin_dbus_object_add_property_route (
        plugin_, id, interface, property,
        [] (HalvixPluginDbus *plugin, int route_id, const gchar *iface, const gchar *name,
            GVariant *value, gpointer) {
          // The fixture is reached through the plugin's user_data, which must therefore point to
          // it for as long as a route can run.
          auto *self = static_cast<FullFollowTest *> (plugin->user_data);
          // A null value means the property was invalidated and has no known value. It is
          // duplicated rather than used as a literal so that the g_free () below fits both
          // branches.
          gchar *text = value != nullptr ? g_variant_print (value, FALSE) : g_strdup ("NULL");
          self->log.push_back ("= " + std::to_string (route_id) + " " + iface + "." + name + " " +
                               text);
          g_free (text);
        },
        destroyed, [] (gpointer data) {
          // Counts instead of setting a flag, so that a destroy function run twice shows as 2 and
          // fails a check for 1. Without a counter the data is null and nothing is counted.
          if (data != nullptr)
            ++*static_cast<int *> (data);
        });
  }

 private:
  int *destroyed_ = nullptr;
};

/* ---- Interfaces that join and leave ---------------------------------------------- */

TEST_F (FullFollowTest, InterfacesThatJoinOrLeaveAnObjectThatStaysAreReportedInOrder)
{
  ASSERT_TRUE (add (1));
  follow ();
  // "up" and the object's own line must be there before anything joins. Otherwise the first
  // listing could already include the new interface, and no separate "+ 100" line would come.
  ASSERT_TRUE (wait_log (2));
  ASSERT_TRUE (join (1, kOther, "{'Level': <7>}"));
  ASSERT_TRUE (join (1, kUnfollowed));          /* any interface, not only followed ones */
  ASSERT_TRUE (join (1, kOther, "{'Level': <8>}"));  /* announced again: nothing */
  ASSERT_TRUE (leave (1, kOther));
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_emit_signal (
      mock_, kManager, HALVIX_TEST_OBJECT_MANAGER_INTERFACE, "InterfacesRemoved",
      g_variant_new_parsed ("(objectpath '/org/example/Tree/item1', ['org.example.Never'])"),
      error)) << error;  /* one it never had: nothing */
  ASSERT_TRUE (leave (1, kItem));                /* its last followed one: the object goes */
  // Six lines for seven steps on the mock after the start and the object: the repeated
  // announcement and the removal of an unknown interface add none, and the others add one each to
  // the first two. Draining before the exact comparison gives a surplus line the chance to show.
  ASSERT_TRUE (wait_log (6));
  drain ();
  // Unfollowed is still on the object when Item leaves, yet the object ends with a single "-100"
  // line: neither interface gets a "- 100" line of its own.
  EXPECT_THAT (log, ElementsAre ("up", "+100 " + item (1) + " {'org.example.Item': {'Name': <'item1'>}}",
                                 "+ 100 org.example.Other {'Level': <7>}",
                                 "+ 100 org.example.Unfollowed {}",
                                 "- 100 org.example.Other", "-100 " + item (1)));
  EXPECT_TRUE (interfaces_of (100).empty ()) << "nothing after removed";
}

TEST_F (FullFollowTest, AnObjectKeepsTheInterfacesItHadBeforeAFollowedOneJoined)
{
  testkit::Error error;
  // The object exists before the follower does, but with no followed interface. Only "up" is
  // logged for it, and it gets no id until Item joins.
  ASSERT_TRUE (halvix_test_mock_add_managed_object (
      mock_, item (1).c_str (), g_variant_new_parsed ("{'org.example.Other': {'Level': <3>}}"),
      error)) << error;
  follow ();
  ASSERT_TRUE (wait_log (1));
  ASSERT_TRUE (join (1, kItem, "{'Name': <'late'>}"));
  ASSERT_TRUE (wait_log (2));
  EXPECT_EQ (log[1], "+100 " + item (1) + " {'org.example.Item': {'Name': <'late'>}}")
      << "added hands the followed interfaces alone";
  // Other comes first because the object had it earlier, although it was never reported through
  // the log.
  EXPECT_THAT (interfaces_of (100), ElementsAre (kOther, kItem));
  EXPECT_EQ (cached (100, kOther, "Level"), "3");

  /* Its followed interface goes and comes back: a new object, with every
   * interface the service still has. */
  ASSERT_TRUE (leave (1, kItem));
  ASSERT_TRUE (join (1, kItem));
  // Four lines by now: up, +100, -100 and +101. The return takes a fresh id, so what follows asks
  // for 101.
  ASSERT_TRUE (wait_log (4));
  EXPECT_EQ (log[2], "-100 " + item (1));
  EXPECT_THAT (interfaces_of (101), ElementsAre (kOther, kItem));
  // Level was given once, before the follower started, and must still be readable under the second
  // id.
  EXPECT_EQ (cached (101, kOther, "Level"), "3");
}

TEST_F (FullFollowTest, AVanishingRemovesEveryObjectAndTheNextTreeBringsItsInterfaces)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  ASSERT_TRUE (join (1, kOther));
  ASSERT_TRUE (wait_log (3));
  halvix_test_mock_kill (mock_);
  // The five lines are up, +100, the joined Other, then -100 and down. The object's removal is
  // reported before the loss of the service, and Other gets no "- 100" line.
  ASSERT_TRUE (wait_log (5));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre ("-100 " + item (1), "down"))
      << "no interface leaves one by one with its object";
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
  // The restarted mock does not have the earlier object, so it is added again with a different set
  // of interfaces.
  ASSERT_TRUE (halvix_test_mock_add_managed_object (
      mock_, item (1).c_str (), g_variant_new_parsed ("{'org.example.Item': @a{sv} {}, "
                                                     "'org.example.Unfollowed': @a{sv} {}}"),
      error)) << error;
  ASSERT_TRUE (wait_log (7));
  // Other belonged to the previous life of the service and must not carry over to id 101.
  // Unfollowed arrives together with the object here, not by a later join, and counts all the
  // same.
  EXPECT_THAT (interfaces_of (101), ElementsAre (kItem, kUnfollowed));
}

TEST_F (FullFollowTest, APluginThatOnlyFollowsFixesItsNamesByTheWatchAlone)
{
  watch_only = true;
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  // No connection is made for the plugin itself; the table holds just the record of id 100.
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u) << "the followed object's alone";
  GError *error = nullptr;
  GVariant *reply = halvix_plugin_dbus_call_interface (
      plugin_, 100, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new ("(ss)", kItem, "Name"), &error);
  // The message is only evaluated when the assertion fails, which is when error is set. On success
  // error is null and must not be read.
  ASSERT_NE (reply, nullptr) << error->message;
  g_variant_unref (reply);

  /* Once fixed, the names stay; bad names are refused before anything. */
  EXPECT_FALSE (halvix_plugin_dbus_watch (plugin_, "org.example.Else", kItem, nullptr, &error));
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_EXISTS));
  // GLib requires the error pointer to be null when it is passed in again, so it is cleared after
  // every expected failure.
  g_clear_error (&error);
  // A plugin whose names are not yet fixed, so that the check after the loop can show that a
  // refused watch leaves none behind.
  HalvixPluginDbus *fresh = halvix_plugin_dbus_new (producer_ref ());
  // A malformed bus name, an interface with an empty element between its dots, and a null
  // interface. The first pair spells out its type so that the other two can be written as bare
  // braces.
  for (const auto &names : {std::pair<const char *, const char *>{"not a name", kItem},
                            {kBusName, "org..Item"}, {kBusName, nullptr}})
    {
      EXPECT_FALSE (halvix_plugin_dbus_watch (fresh, names.first, names.second, nullptr, &error));
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
      g_clear_error (&error);
    }
  EXPECT_EQ (fresh->bus_name, nullptr);
  halvix_plugin_dbus_destroy (fresh);
}

/* ---- Calls on any interface -------------------------------------------------------- */

TEST_F (FullFollowTest, CallsGoToTheInterfaceNamedAndOneTheObjectLacksIsRefusedByName)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  ASSERT_TRUE (join (1, kOther));
  ASSERT_TRUE (wait_log (3));
  testkit::Error error;
  // The prefix in the answer proves which interface served the call: "there" must come back as
  // "other there".
  ASSERT_TRUE (halvix_test_mock_add_method (mock_, item (1).c_str (), kOther, "Hello", "s", "s",
                                            "ret = 'other ' + args[0]", error)) << error;

  GError *call_error = nullptr;
  GVariant *reply = halvix_plugin_dbus_call_interface (plugin_, 100, kOther, "Hello",
                                                       g_variant_new ("(s)", "there"),
                                                       &call_error);
  ASSERT_NE (reply, nullptr) << call_error->message;
  EXPECT_STREQ (g_variant_get_type_string (reply), "(s)");
  const gchar *text = nullptr;
  // "&s" borrows the text from the reply instead of copying it, so it is compared before the reply
  // is released.
  g_variant_get (reply, "(&s)", &text);
  EXPECT_STREQ (text, "other there");
  g_variant_unref (reply);

  /* The standard interfaces always pass. */
  reply = halvix_plugin_dbus_call_interface (plugin_, 100, "org.freedesktop.DBus.Properties",
                                             "Get", g_variant_new ("(ss)", kItem, "Name"),
                                             &call_error);
  ASSERT_NE (reply, nullptr) << call_error->message;
  g_variant_unref (reply);

  // Here the object has Item and Other only. The refusal must use the D-Bus error for an unknown
  // interface and name the interface asked for, the object's path and the interfaces it does have.
  EXPECT_EQ (halvix_plugin_dbus_call_interface (plugin_, 100, kUnfollowed, "Hello",
                                                g_variant_new ("(s)", "x"), &call_error),
             nullptr);
  ASSERT_TRUE (g_error_matches (call_error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
  EXPECT_THAT (call_error->message, HasSubstr (kUnfollowed));
  EXPECT_THAT (call_error->message, HasSubstr (item (1)));
  EXPECT_THAT (call_error->message, HasSubstr ("org.example.Item, org.example.Other"));
  g_clear_error (&call_error);

  /* A route on it is refused alike, with a warning that says why. */
  HalvixTestLogCapture *capture = halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING);
  EXPECT_EQ (halvix_plugin_dbus_add_route (
                 plugin_, 100, kUnfollowed, nullptr,
                 [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *, gpointer) {},
                 nullptr, nullptr),
             0u);
  // Exactly one warning: a refused route returns only 0, so the log is where its reason can be
  // found.
  ASSERT_EQ (halvix_test_log_capture_n_messages (capture), 1u);
  EXPECT_THAT (halvix_test_log_capture_message (capture, 0), HasSubstr (kUnfollowed));
  halvix_test_log_capture_free (capture);
  // The same route on an interface the object has is accepted, which shows that the refusal above
  // hung on the interface alone.
  EXPECT_NE (halvix_plugin_dbus_add_route (
                 plugin_, 100, kOther, nullptr,
                 [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *, gpointer) {},
                 nullptr, nullptr),
             0u);

  /* Bad input and the id's own checks. */
  struct Refused {
    int          id;
    const char  *interface;
    const char  *method;
    GQuark       domain;
    int          code;
  };
  // The first three rows fail on the form of a name, under a valid id. The last has good names and
  // an id no object holds, and must give NOT_FOUND instead.
  for (const Refused &c : {Refused{100, "not an interface", "Hello", G_IO_ERROR,
                                   G_IO_ERROR_INVALID_ARGUMENT},
                           Refused{100, kOther, "not a method", G_IO_ERROR,
                                   G_IO_ERROR_INVALID_ARGUMENT},
                           Refused{100, nullptr, "Hello", G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT},
                           Refused{555, kOther, "Hello", G_IO_ERROR, G_IO_ERROR_NOT_FOUND}})
    {
      EXPECT_EQ (halvix_plugin_dbus_call_interface (plugin_, c.id, c.interface, c.method, nullptr,
                                                    &call_error),
                 nullptr);
      // A null interface is one of the cases, so it is replaced by a word before being streamed.
      EXPECT_TRUE (call_error != nullptr && call_error->domain == c.domain &&
                   call_error->code == c.code)
          << (c.interface ? c.interface : "(null)") << " " << c.method;
      g_clear_error (&call_error);
    }
}

TEST_F (FullFollowTest, AnAsynchronousCallEndsCancelledWhenItsObjectGoes)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  testkit::Error error;
  /* Its answer is held: only the object's removal can end the call. */
  ASSERT_TRUE (halvix_test_mock_hold_get_all (mock_, item (1).c_str (), error)) << error;
  GError *outcome = nullptr;
  bool done = false;
  // Everything the callback needs, as it captures nothing itself. It lives on this stack frame, so
  // the test has to wait for the callback before leaving.
  struct Wait {
    HalvixPluginDbus *plugin;
    GError          **outcome;
    bool             *done;
  } wait{plugin_, &outcome, &done};
  halvix_plugin_dbus_call_interface_async (
      plugin_, 100, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new ("(s)", kItem),
      nullptr,
      [] (GObject *, GAsyncResult *result, gpointer data) {
        auto *w = static_cast<Wait *> (data);
        // The finish function stores the error before done is set, so once the wait below sees
        // done, the outcome is final.
        GVariant *reply = halvix_plugin_dbus_call_interface_finish (w->plugin, result, w->outcome);
        if (reply != nullptr)
          g_variant_unref (reply);
        *w->done = true;
      },
      &wait);
  // The call must have reached the service before the object goes. Without this wait the removal
  // might overtake it, and the test would not cover a call under way.
  ASSERT_TRUE (wait_until ([&] { return halvix_test_mock_held_get_all (mock_, item (1).c_str (), nullptr) == 1; },
                           "the held GetAll"));
  ASSERT_TRUE (remove (1));
  ASSERT_TRUE (wait_until ([&] { return done; }, "the call's end"));
  EXPECT_TRUE (g_error_matches (outcome, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error (&outcome);
  // Released only after the outcome has been checked, so the answer cannot have been what ended
  // the call.
  ASSERT_TRUE (halvix_test_mock_release_get_all (mock_, item (1).c_str (), error)) << error;
}

TEST_F (FullFollowTest, TheNameCheckHoldsAFollowedObjectToTheInterfacesItIsUsedWith)
{
  const char *const both[] = {kItem, kOther, nullptr};
  testkit::Error error;
  // The object has Other but not Item. It is followed all the same, because both are in the list
  // given to follow ().
  ASSERT_TRUE (halvix_test_mock_add_managed_object (
      mock_, item (1).c_str (), g_variant_new_parsed ("{'org.example.Other': @a{sv} {}}"),
      error)) << error;
  ASSERT_TRUE (halvix_test_mock_add_method (mock_, item (1).c_str (), kOther, "Hello", "", "",
                                            "", error)) << error;
  HalvixTestLogCapture *capture = halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING);
  watch_only = true;  /* no path of the plugin's own to check */
  follow (both);
  halvix_plugin_dbus_set_name_check (plugin_, TRUE);
  ASSERT_TRUE (wait_log (2));
  GError *call_error = nullptr;
  // One method that exists and one that does not, called twice. The single warning expected below
  // shows that a wrong name is reported once, not on each call.
  for (const char *method : {"Hello", "Nope", "Nope"})
    {
      GVariant *reply =
          halvix_plugin_dbus_call_interface (plugin_, 100, kOther, method, nullptr, &call_error);
      if (reply != nullptr)
        g_variant_unref (reply);
      // Whether the calls themselves succeed is of no interest here; only the names they use are
      // under test.
      g_clear_error (&call_error);
    }
  // The warning depends on an introspection that is answered later, so it is waited for, not
  // expected right after the calls.
  ASSERT_TRUE (wait_until (
      [&] { return halvix_test_log_capture_n_messages (capture) > 0; }, "the name check"));
  ASSERT_TRUE (add (2));  /* after the introspection's answer */
  ASSERT_TRUE (wait_log (3));
  drain ();
  ASSERT_EQ (halvix_test_log_capture_n_messages (capture), 1u)
      << "no word of the plugin's interface, which the object need not have";
  EXPECT_THAT (halvix_test_log_capture_message (capture, 0),
               HasSubstr ("has no method Nope in interface org.example.Other on " + item (1)));
  halvix_test_log_capture_free (capture);
}

/* ---- The property cache ---------------------------------------------------------- */

TEST_F (FullFollowTest, TheCacheIsReadWithoutARoundTripAndKeptCurrentByTheServicesChanges)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  ASSERT_TRUE (join (1, kOther, "{'Level': <1>, 'Mode': <'a'>}"));
  ASSERT_TRUE (wait_log (3));
  EXPECT_EQ (cached (100, kItem, "Name"), "'item1'");
  EXPECT_EQ (cached (100, kOther, "Level"), "1");
  // From here the mock holds 'unsaid' while the cache holds 'item1', so the next read shows where
  // its value came from.
  change_silently (1, kItem, "Name", "unsaid");
  EXPECT_EQ (cached (100, kItem, "Name"), "'item1'") << "a read made a round trip";

  // Two overlapping routes, one for Level and one for the whole interface. A change of Level runs
  // both and logs two equal lines; a change of Mode reaches only the second.
  ASSERT_NE (property_route (100, kOther, "Level"), 0u);
  ASSERT_NE (property_route (100, kOther, nullptr), 0u);
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_set_properties (mock_, item (1).c_str (), kOther,
                                                g_variant_new_parsed ("{'Level': <2>}"), error))
      << error;
  // Three lines from before plus one for each of the two routes.
  ASSERT_TRUE (wait_log (5));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre ("= 100 org.example.Other.Level 2", "= 100 org.example.Other.Level 2"));
  EXPECT_EQ (cached (100, kOther, "Level"), "2");
  EXPECT_EQ (cached (100, kOther, "Mode"), "'a'") << "the others stay";

  /* Invalidated: the route hears it, the next read fetches it once, and
   * the value it fetched reaches the routes. */
  ASSERT_TRUE (halvix_test_mock_emit_signal (
      mock_, item (1).c_str (), "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new_parsed ("('org.example.Other', @a{sv} {}, ['Mode'])"), error)) << error;
  ASSERT_TRUE (wait_log (6));
  EXPECT_EQ (log[5], "= 100 org.example.Other.Mode NULL");
  // The first read finds no value and starts the fetch; it does not wait for it. The second comes
  // while that fetch is under way and must not start another, or the fetched value would be logged
  // twice.
  EXPECT_EQ (cached (100, kOther, "Mode"), "NULL");
  EXPECT_EQ (cached (100, kOther, "Mode"), "NULL");
  ASSERT_TRUE (wait_log (7));
  drain ();
  // The service never changed Mode, so the fetch brings back 'a' and the route for the whole
  // interface logs it once.
  EXPECT_THAT (std::vector<std::string> (log.begin () + 6, log.end ()),
               ElementsAre ("= 100 org.example.Other.Mode 'a'")) << "fetched once";
  EXPECT_EQ (cached (100, kOther, "Mode"), "'a'");

  /* One the service never had: NULL, and a failed fetch is not repeated. */
  EXPECT_EQ (cached (100, kOther, "Missing"), "NULL");
  // Gives the failed fetch time to end, so that the second read happens after the failure and not
  // during the fetch.
  drain ();
  EXPECT_EQ (cached (100, kOther, "Missing"), "NULL");
  EXPECT_EQ (cached (100, kUnfollowed, "Level"), "NULL") << "an interface it lacks";
}

TEST_F (FullFollowTest, ChangesFromAnotherConnectionOrOfAnotherInterfaceChangeNothing)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  // A route for every property of Item, so that any change wrongly accepted leaves a line in the
  // log.
  ASSERT_NE (property_route (100, kItem, nullptr), 0u);
  {
    // A second connection on the same bus sends a well-formed change for the object's path. Path,
    // interface and property all match; only the sender differs.
    Spoofer spoofer (bus ());
    ASSERT_EQ (spoofer.error (), "");
    EXPECT_TRUE (spoofer.emit (
        item (1).c_str (), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new_parsed ("('org.example.Item', {'Name': <'spoofed'>}, @as [])")));
  }
  testkit::Error error;
  // This one does come from the service, but names an interface the object does not have.
  ASSERT_TRUE (halvix_test_mock_emit_signal (
      mock_, item (1).c_str (), "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new_parsed ("('org.example.Absent', {'Name': <'x'>}, @as [])"), error)) << error;
  ASSERT_TRUE (add (2));  /* after both */
  ASSERT_TRUE (wait_log (3));
  drain ();
  EXPECT_EQ (cached (100, kItem, "Name"), "'item1'");
  // Three lines: up and the two objects. A change that got through would have run the route and
  // added a fourth, which the message prints.
  EXPECT_EQ (log.size (), 3u) << log.back ();
}

TEST_F (FullFollowTest, WithoutACacheInterfacesAreKeptAndNothingElse)
{
  full_flags = HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE;
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  EXPECT_THAT (interfaces_of (100), ElementsAre (kItem));
  EXPECT_EQ (cached (100, kItem, "Name"), "NULL");
  // Property routes are fed from the cache, so without one the route is refused with 0.
  EXPECT_EQ (property_route (100, kItem, "Name"), 0u);

  /* Default proxies then read and follow their properties themselves, and
   * each change is told once. */
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin_->connections, GINT_TO_POINTER (100)));
  ASSERT_TRUE (record != nullptr && record->method_proxy != nullptr);
  int changes = 0;
  // The swapped form passes the counter as first argument, so the handler can ignore the signal's
  // own. The unary plus turns the lambda into the function pointer that G_CALLBACK can cast.
  g_signal_connect_swapped (record->method_proxy, "g-properties-changed",
                            G_CALLBACK (+[] (int *n) { ++*n; }), &changes);
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_set_properties (mock_, item (1).c_str (), kItem,
                                                g_variant_new_parsed ("{'Name': <'renamed'>}"),
                                                error)) << error;
  ASSERT_TRUE (add (2));  /* after the change */
  ASSERT_TRUE (wait_log (3));
  drain ();
  // More than one would mean that the follower and the proxy both told the same change.
  EXPECT_EQ (changes, 1);
  GVariant *name = g_dbus_proxy_get_cached_property (record->method_proxy, "Name");
  // Lean proxies hold no cache and give null; default ones must have the new value.
  EXPECT_EQ (name != nullptr, !lean_mode ());
  if (name != nullptr)
    {
      EXPECT_STREQ (g_variant_get_string (name, nullptr), "renamed");
      g_variant_unref (name);
    }
  EXPECT_EQ (halvix_plugin_dbus_follow_objects_full (plugin_, "/org/example/Else", nullptr, 5000,
                                                     1, static_cast<HalvixPluginDbusFollowFlags> (4),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr),
            0u) << "an unknown flag";
}

/* ---- One cost in both modes ------------------------------------------------------ */

TEST_F (FullFollowTest, ObjectsCostNoRuleOrReadOfTheirOwnAndTheirRecordsHearWhatDefaultOnesWould)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  const std::string me = my_unique_name ();
  // The baseline is taken with the follower running and one object present, so the rules the
  // follower itself needs are already counted.
  const gint64 with_one = match_rules (me.c_str ());
  ASSERT_GT (with_one, 0) << "the bus's statistics are needed";
  testkit::Error error;
  /* A read of item 2's properties would be held, and item 2 never added. */
  ASSERT_TRUE (halvix_test_mock_hold_get_all (mock_, item (2).c_str (), error)) << error;
  ASSERT_TRUE (add (2));
  ASSERT_TRUE (halvix_test_mock_add_managed_objects (mock_, (std::string (kManager) + "/n").c_str (),
                                                     0, 200, kItem, nullptr, error)) << error;
  // One line for up, one each for items 1 and 2, and 200 for the batch: 203.
  ASSERT_TRUE (wait_log (203));
  EXPECT_EQ (match_rules (me.c_str ()), with_one) << "no rule per object";
  // A held read would be counted here. Zero means that item 2 was reported without its properties
  // being asked for, so the name its proxy knows came with the announcement.
  EXPECT_EQ (halvix_test_mock_held_get_all (mock_, item (2).c_str (), error), 0);

  /* The record of item 2 hears its signals through the follower, and its
   * proxy's cache is kept as a default proxy's (lean proxies keep none). */
  const int id = id_of (item (2));
  // The table is keyed by the id itself, packed into a pointer.
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin_->connections, GINT_TO_POINTER (id)));
  ASSERT_TRUE (record != nullptr && record->method_proxy != nullptr);
  GVariant *name = g_dbus_proxy_get_cached_property (record->method_proxy, "Name");
  EXPECT_EQ (name != nullptr, !lean_mode ());
  if (name != nullptr)
    {
      EXPECT_STREQ (g_variant_get_string (name, nullptr), "item2");
      g_variant_unref (name);
    }
  // Collects what the proxy of item 2 emits, separately from the plugin's log, so that both ways
  // of hearing a signal can be checked.
  struct Heard {
    std::vector<std::string> signals;
    std::vector<std::string> changes;
  } heard;
  g_signal_connect (record->method_proxy, "g-signal",
                    G_CALLBACK (+[] (GDBusProxy *, const gchar *, const gchar *signal_name,
                                     GVariant *, gpointer data) {
                      static_cast<Heard *> (data)->signals.emplace_back (signal_name);
                    }),
                    &heard);
  g_signal_connect (record->method_proxy, "g-properties-changed",
                    G_CALLBACK (+[] (GDBusProxy *, GVariant *changed, const gchar *const *,
                                     gpointer data) {
                      gchar *text = g_variant_print (changed, FALSE);
                      static_cast<Heard *> (data)->changes.emplace_back (text);
                      g_free (text);
                    }),
                    &heard);
  // Set on the plugin and not on one object, hence the id in the line: it shows that the signal
  // was credited to item 2.
  plugin_->signal_received = [] (HalvixPluginDbus *plugin, int signal_id, GVariant *) {
    static_cast<FollowTest *> (plugin->user_data)->log.push_back ("signal " +
                                                                  std::to_string (signal_id));
  };
  ASSERT_TRUE (halvix_plugin_dbus_setup_signal (plugin_, id, "Changed", nullptr));
  ASSERT_TRUE (halvix_test_mock_emit_signal (mock_, item (2).c_str (), kItem, "Changed",
                                             nullptr, error)) << error;
  ASSERT_TRUE (halvix_test_mock_emit_signal (mock_, item (2).c_str (), kOther, "Changed",
                                             nullptr, error)) << error;  /* another interface */
  ASSERT_TRUE (halvix_test_mock_set_properties (mock_, item (2).c_str (), kItem,
                                                g_variant_new_parsed ("{'Name': <'renamed'>}"),
                                                error)) << error;
  // The property change is sent last. The bus keeps the order of one sender's messages, so once it
  // is heard, both "Changed" signals have arrived before it.
  ASSERT_TRUE (wait_until ([&] { return !heard.changes.empty (); }, "the change"));
  drain ();
  // Two signals named "Changed" were sent and one is expected: the one on Other must not reach a
  // proxy made for Item.
  EXPECT_THAT (heard.signals, ElementsAre ("Changed"));
  EXPECT_THAT (heard.changes, ElementsAre ("{'Name': <'renamed'>}"));
  EXPECT_EQ (log.back (), "signal " + std::to_string (id));
  name = g_dbus_proxy_get_cached_property (record->method_proxy, "Name");
  EXPECT_EQ (name != nullptr, !lean_mode ());
  if (name != nullptr)
    {
      EXPECT_STREQ (g_variant_get_string (name, nullptr), "renamed");
      g_variant_unref (name);
    }
  // The follower's cache and the proxy's are read separately; both must have taken in the same
  // change.
  EXPECT_EQ (cached (id, kItem, "Name"), "'renamed'");
  ASSERT_TRUE (halvix_test_mock_release_get_all (mock_, item (2).c_str (), error)) << error;
}

/* ---- Property routes live as long as their object -------------------------------- */

enum class End { removal, vanishing, unfollow, remove_route, deinit };

// Runs one test for each way a route can end. Whatever the way, the destroy function must have run
// exactly once.
class RouteEnd : public FullFollowTest, public testing::WithParamInterface<End> {};

TEST_P (RouteEnd, ARouteEndsWithItsObjectAndNeverRunsForTheNextOneOfItsId)
{
  ASSERT_TRUE (add (1));
  follow (kItems, false, 1);  /* one id: the next object gets the same */
  ASSERT_TRUE (wait_log (2));
  int destroyed = 0;
  const guint route = property_route (100, kItem, "Name", &destroyed);
  ASSERT_NE (route, 0u);
  switch (GetParam ())
    {
    case End::removal:
      ASSERT_TRUE (remove (1));
      // Waits for up, +100 and -100; the vanishing case waits for one more, the "down" that
      // follows.
      ASSERT_TRUE (wait_log (3));
      break;
    case End::vanishing:
      halvix_test_mock_kill (mock_);
      ASSERT_TRUE (wait_log (4));
      break;
    case End::unfollow:
      // Nothing is waited for here: the route must be gone by the time the call returns, as it
      // must after remove_route.
      ASSERT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
      break;
    case End::remove_route:
      ASSERT_TRUE (halvix_plugin_dbus_remove_route (plugin_, route));
      EXPECT_FALSE (halvix_plugin_dbus_remove_route (plugin_, route));
      break;
    case End::deinit:
      // The member is cleared before the plugin is destroyed, so the fixture keeps no pointer to
      // it. The test returns from this case, since all further steps need a plugin.
      halvix_plugin_dbus_destroy (std::exchange (plugin_, nullptr));
      EXPECT_EQ (destroyed, 1);
      return;
    }
  EXPECT_EQ (destroyed, 1);
  // The id of an ended route is no longer known, however the route ended.
  EXPECT_FALSE (halvix_plugin_dbus_remove_route (plugin_, route));
  // With the follower gone no object can take the id again, so the second half does not apply.
  if (GetParam () == End::unfollow)
    return;
  if (GetParam () == End::vanishing)
    {
      testkit::Error error;
      ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
    }
  if (GetParam () != End::remove_route)
    {
      ASSERT_TRUE (add (2));
      // Only one id is available, so item 2 must get 100 again. That makes a route left over from
      // item 1 visible, as it would fire for item 2.
      ASSERT_TRUE (wait_until ([&] { return id_of (item (2)) == 100; }, "item 2 on id 100"));
    }
  // Removing just the route leaves item 1 in place on id 100, so the change is made there.
  const int n = GetParam () == End::remove_route ? 1 : 2;
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_set_properties (mock_, item (n).c_str (), kItem,
                                                g_variant_new_parsed ("{'Name': <'new'>}"), error))
      << error;
  // The cache shows the change has arrived; only then does the absence of route lines mean
  // anything.
  ASSERT_TRUE (wait_until ([&] { return cached (100, kItem, "Name") == "'new'"; }, "the change"));
  // Only property_route () writes lines that begin with "=", so one of them would mean the ended
  // route ran.
  for (const std::string &line : log)
    EXPECT_NE (line[0], '=') << line;
}

INSTANTIATE_TEST_SUITE_P (Ends, RouteEnd,
                          testing::Values (End::removal, End::vanishing, End::unfollow,
                                           End::remove_route, End::deinit),
                          [] (const testing::TestParamInfo<End> &param) {
                            // No default case, so a compiler can point out an End value added
                            // without a name. The return after the switch covers the path the
                            // compiler still considers possible.
                            switch (param.param)
                              {
                              case End::removal: return std::string ("Removal");
                              case End::vanishing: return std::string ("Vanishing");
                              case End::unfollow: return std::string ("Unfollow");
                              case End::remove_route: return std::string ("RemoveRoute");
                              case End::deinit: return std::string ("Deinit");
                              }
                            return std::string ();
                          });

}  // namespace
}  // namespace halvix::test
