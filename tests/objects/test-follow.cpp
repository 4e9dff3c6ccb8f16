/* Following an object tree on a private bus, against the kit's
 * ObjectManager mock: the first read and its races, the signals that must
 * change nothing, objects the service names outside its tree, vanishing
 * and coming back, a bus restart, the service dying, the id range, and
 * nothing of an object reaching the plugin after it went.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "follow-fixture.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

namespace halvix::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// The expected log line holds id, path and printed interfaces, so one comparison checks all three.
// For id 100 and item 1 it starts "+100 ", then the path, then the interface dictionary with Name
// set to 'item1'.
std::string
added_line (int id, int n)
{
  return "+" + std::to_string (id) + " " + item (n) + " {'" + kItem + "': {'Name': <'item" +
         std::to_string (n) + "'>}}";
}

// A removal line stops at the path, since no interfaces are expected with it. Tests also rely on
// it being, sign aside, the beginning of the matching addition line.
std::string
removed_line (int id, int n)
{
  return "-" + std::to_string (id) + " " + item (n);
}

/* ---- The tree, then its signals ------------------------------------------------ */

TEST_F (FollowTest, ReadsTheTreeAtAppearanceThenFollowsItsSignals)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  testkit::Error error;
  // Item 9 carries no followed interface. It must neither be logged nor use up an id, which is why
  // the log below stops at 101.
  ASSERT_TRUE (halvix_test_mock_add_managed_object (
      mock_, item (9).c_str (), g_variant_new_parsed ("{'org.example.Other': @a{sv} {}}"), error))
      << error;
  follow ();
  ASSERT_TRUE (wait_log (3));
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2)));

  /* One at a time: in the default mode an object is reported once its
   * proxies are made, so reports of different objects may cross. */
  ASSERT_TRUE (add (3));
  // Each wait lets the plugin handle one change before the mock makes the next, so the order of
  // the lines compared below is fixed.
  ASSERT_TRUE (wait_log (4));
  ASSERT_TRUE (remove (1));
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (wait_log (6));
  // Ids 100, 101 and 102 have been handed out when item 1 leaves and frees 100. On its return it
  // gets 103, not 100, so an id the plugin may still remember does not quickly come to mean
  // another object.
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (added_line (102, 3), removed_line (100, 1), added_line (103, 1)))
      << "a freed id comes back only after the others";

  /* A followed id is a record like any other: calls and reads work. */
  ASSERT_TRUE (halvix_test_mock_add_method (mock_, item (2).c_str (), kItem, "Hello", "", "s",
                                            "ret = 'hi from ' + self.path", error))
      << error;
  GError *call_error = nullptr;
  GVariant *reply = halvix_plugin_dbus_method_call (plugin_, 101, "Hello", nullptr, &call_error);
  ASSERT_NE (reply, nullptr) << call_error->message;
  // The printed reply is a tuple of one string, hence the comma before the closing bracket in the
  // expected text. The string is allocated and freed by the test.
  gchar *text = g_variant_print (reply, FALSE);
  EXPECT_EQ (text, "('hi from " + item (2) + "',)");
  g_free (text);
  g_variant_unref (reply);
  reply = halvix_plugin_dbus_get_property (plugin_, 102, g_variant_new ("(ss)", kItem, "Name"),
                                           &call_error);
  ASSERT_NE (reply, nullptr) << call_error->message;
  g_variant_unref (reply);
  // Item 1 exists again, but under id 103. The old id 100 must fail as not found instead of
  // reaching the same path through a stale record.
  EXPECT_EQ (halvix_plugin_dbus_method_call (plugin_, 100, "Hello", nullptr, &call_error), nullptr);
  EXPECT_TRUE (g_error_matches (call_error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  g_clear_error (&call_error);
}

// One object gains and loses interfaces in such an order that it keeps at least one followed
// interface until the last step. Only the first sight of it and that last step may be logged.
TEST_F (FollowTest, InterfacesCountNotObjectsAndAnObjectGoesWithItsLastFollowedOne)
{
  const char *const both[] = {kItem, kOther, nullptr};
  ASSERT_TRUE (add (1));
  follow (both);
  ASSERT_TRUE (wait_log (2));
  testkit::Error error;
  // The object is already reported, so a second followed interface adds no line. It does keep the
  // object alive when the first one is removed next.
  ASSERT_TRUE (halvix_test_mock_add_managed_interface (mock_, item (1).c_str (), kOther, nullptr,
                                                       error)) << error;
  ASSERT_TRUE (halvix_test_mock_remove_managed_interface (mock_, item (1).c_str (), kItem, error))
      << error;
  // This interface is still on the object at the end. It is not in the followed list, so it must
  // not hold the record once the last followed interface goes.
  ASSERT_TRUE (halvix_test_mock_add_managed_interface (mock_, item (1).c_str (),
                                                       "org.example.Unfollowed", nullptr, error))
      << error;
  ASSERT_TRUE (halvix_test_mock_remove_managed_interface (mock_, item (1).c_str (), kOther, error))
      << error;
  ASSERT_TRUE (wait_log (3));
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), removed_line (100, 1)));
}

/* ---- Signals that overtake the first reply ------------------------------------- */

struct RaceCase {
  // Used as the suffix of the generated test's name, so it has to be unique and made of letters,
  // digits or underscores.
  const char          *name;
  bool                 add;    /* else remove item 4, which the tree has */
  // Says whether the reply already reflects the change (fresh) or still shows the tree as it was
  // before it (stale). The signal comes ahead of the reply in both cases.
  HalvixTestReplyOrder order;
  // Whether item 4, present in the tree from the start, should be reported as added.
  bool                 item4_reported;
  // Whether item 5, which exists only in the cases that add, should be reported as added.
  bool                 item5_reported;
};

class Race : public FollowTest, public testing::WithParamInterface<RaceCase> {};

// The change is armed before following starts, so it happens while the first read is under way.
// The test then compares the set of added paths, which shows both a missing object and one
// reported twice.
TEST_P (Race, EachObjectIsReportedOnceAndARemovalThatCameFirstWins)
{
  const RaceCase &c = GetParam ();
  ASSERT_TRUE (add (4));
  testkit::Error error;
  if (c.add)
    ASSERT_TRUE (halvix_test_mock_add_at_next_reply (mock_, item (5).c_str (), item_interfaces (5),
                                                     c.order, error)) << error;
  else
    ASSERT_TRUE (halvix_test_mock_remove_at_next_reply (mock_, item (4).c_str (), c.order, error))
        << error;
  // Starts the first read, and with it the change armed above. Arming it any later could miss the
  // reply it is meant to overtake.
  follow ();
  /* Item 7, added after the reply, tells that everything before it ran. */
  ASSERT_TRUE (wait_until ([&] { return lines ("+").size () >= (c.add ? 2u : 0u); }, "the tree"));
  ASSERT_TRUE (add (7));
  ASSERT_TRUE (wait_until ([&] { return id_of (item (7)) != -1; }, "item 7"));
  std::vector<std::string> expected;
  if (c.item4_reported)
    expected.push_back (item (4));
  if (c.item5_reported)
    expected.push_back (item (5));
  expected.push_back (item (7));
  // Cuts the path out from between the first and second space. In "+100 /org/example/Tree/item5
  // {...}" those are at 4 and 28, so the cut starts at 5 and takes 28 - 4 - 1 = 23 characters.
  std::vector<std::string> reported;
  for (const std::string &line : lines ("+"))
    reported.push_back (line.substr (line.find (' ') + 1, line.find (' ', line.find (' ') + 1) -
                                                              line.find (' ') - 1));
  // Reports of different objects may arrive in any order. The expected list is built in the order
  // 4, 5, 7, which is also how these one-digit paths sort.
  std::sort (reported.begin (), reported.end ());
  EXPECT_THAT (reported, ElementsAreArray (expected));
  // A removal that overtook the reply leaves no trace at all: the object was never reported as
  // added, so a removal line for it would have no partner.
  EXPECT_TRUE (lines ("-").empty ());
}

// Both kinds of change are paired with both kinds of reply. The expected values differ only by the
// kind of change, because the signal must decide the outcome whatever the reply shows.
const RaceCase kRaceCases[] = {
  {"AddedBeforeAReplyThatShowsIt", true, HALVIX_TEST_REPLY_FRESH, true, true},
  {"AddedBeforeAStaleReply", true, HALVIX_TEST_REPLY_STALE, true, true},
  {"RemovedBeforeAReplyWithoutIt", false, HALVIX_TEST_REPLY_FRESH, false, false},
  {"RemovedBeforeAStaleReplyThatStillHasIt", false, HALVIX_TEST_REPLY_STALE, false, false},
};

INSTANTIATE_TEST_SUITE_P (FirstRead, Race, testing::ValuesIn (kRaceCases),
                          [] (const testing::TestParamInfo<RaceCase> &param) {
                            return std::string (param.param.name);
                          });

/* ---- Signals that change nothing ---------------------------------------------- */

TEST_F (FollowTest, KnownAdditionUnknownRemovalAndSignalsFromANonOwnerChangeNothing)
{
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_emit_signal (
      mock_, kManager, HALVIX_TEST_OBJECT_MANAGER_INTERFACE, "InterfacesAdded",
      g_variant_new ("(o@a{sa{sv}})", item (1).c_str (), item_interfaces (1)), error)) << error;
  ASSERT_TRUE (halvix_test_mock_emit_signal (
      mock_, kManager, HALVIX_TEST_OBJECT_MANAGER_INTERFACE, "InterfacesRemoved",
      g_variant_new_parsed ("(objectpath '/org/example/Tree/item8', ['org.example.Item'])"), error))
      << error;

  {
    /* Straight to the plugin's connection. */
    Spoofer spoofer (bus ());
    ASSERT_EQ (spoofer.error (), "");
    EXPECT_TRUE (spoofer.emit (kManager, HALVIX_TEST_OBJECT_MANAGER_INTERFACE, "InterfacesAdded",
                               g_variant_new ("(o@a{sa{sv}})", item (6).c_str (),
                                              item_interfaces (6))));
    EXPECT_TRUE (spoofer.emit (kManager, HALVIX_TEST_OBJECT_MANAGER_INTERFACE, "InterfacesRemoved",
                               g_variant_new_parsed (
                                   "(objectpath '/org/example/Tree/item1', ['org.example.Item'])")));
  }

  ASSERT_TRUE (add (2));  /* after all of the above */
  ASSERT_TRUE (wait_log (3));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2)));
  EXPECT_TRUE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));
}

/* ---- A service naming objects outside its tree ----------------------------------- */

/* {kItem: {}} */
GVariant *
bare_item ()
{
  return g_variant_new_parsed ("{'org.example.Item': @a{sv} {}}");
}

/* The warnings of @capture that name @path as outside the tree. */
int
named_outside (HalvixTestLogCapture *capture, const std::string &path)
{
  int n = 0;
  for (guint i = 0; i < halvix_test_log_capture_n_messages (capture); i++)
    if (std::string (halvix_test_log_capture_message (capture, i))
            .find ("names an object at " + path + ",") != std::string::npos)
      n++;
  return n;
}

TEST_F (FollowTest, OnlyTheManagersDescendantsAreFollowedAndEachOtherPathNamedOnceAnAppearance)
{
  const std::string root = "/", parent = "/org/example", prefixed = std::string (kManager) + "X",
                    sibling = "/org/example/Sibling/a";
  testkit::Error error;
  /* In the reply: the root, a parent, the manager's own path. */
  for (const std::string &path : {root, parent, std::string (kManager)})
    ASSERT_TRUE (halvix_test_mock_announce_object (mock_, path.c_str (), bare_item (), error))
        << error;
  ASSERT_TRUE (add (1));
  HalvixTestLogCapture *capture = halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING);
  follow ();
  ASSERT_TRUE (wait_log (2));

  /* By signal: a path sharing the manager's as a prefix, a sibling's
   * child; the ones of the reply again, added and removed. */
  for (const std::string &path : {prefixed, sibling, parent})
    ASSERT_TRUE (halvix_test_mock_announce_object (mock_, path.c_str (), bare_item (), error))
        << error;
  ASSERT_TRUE (halvix_test_mock_retract_object (mock_, root.c_str (), error)) << error;
  ASSERT_TRUE (halvix_test_mock_retract_object (mock_, kManager, error)) << error;
  ASSERT_TRUE (add (2));  /* after all of the above */
  ASSERT_TRUE (wait_log (3));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2)));
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 3u) << "1, 100 and 101 alone";
  for (const std::string &path : {root, parent, std::string (kManager), prefixed, sibling})
    EXPECT_EQ (named_outside (capture, path), 1) << path;
  EXPECT_EQ (halvix_test_log_capture_n_messages (capture), 5u);

  /* The next appearance names them again, by a signal that comes before
   * its reply too. */
  halvix_test_log_capture_clear (capture);
  halvix_test_mock_kill (mock_);
  ASSERT_TRUE (wait_log (6));
  /* The plugin reads only once the test's context runs: in wait_held(). */
  ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
  ASSERT_TRUE (halvix_test_mock_announce_object (mock_, parent.c_str (), bare_item (), error))
      << error;
  ASSERT_TRUE (halvix_test_mock_hold_managed_objects (mock_, error)) << error;
  ASSERT_TRUE (wait_held (1));
  ASSERT_TRUE (halvix_test_mock_announce_object (mock_, root.c_str (), bare_item (), error))
      << error;
  ASSERT_TRUE (add (3));
  ASSERT_TRUE (halvix_test_mock_release_managed_objects (mock_, error)) << error;
  ASSERT_TRUE (wait_log (8));
  drain ();
  EXPECT_EQ (log[6], "up");
  EXPECT_EQ (log.back (), added_line (102, 3));
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 2u) << "1 and 102 alone";
  EXPECT_EQ (named_outside (capture, parent), 1);
  EXPECT_EQ (named_outside (capture, root), 1);
  EXPECT_EQ (halvix_test_log_capture_n_messages (capture), 2u);
  halvix_test_log_capture_free (capture);
}

/* ---- Vanishing, dying, coming back ---------------------------------------------- */

TEST_F (FollowTest, VanishingRemovesEveryObjectBeforeServiceDownAndTheTreeIsReadAgain)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow ();
  ASSERT_TRUE (wait_log (3));
  // Kills the service while two objects are known. No removal signals are sent for them, so the
  // plugin has to make up the removals from what it has recorded.
  halvix_test_mock_kill (mock_);
  ASSERT_TRUE (wait_log (6));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (removed_line (100, 1), removed_line (101, 2), "down"));
  // The records must be gone too, not just reported as gone, or a call on an old id would still
  // find one.
  EXPECT_FALSE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));
  EXPECT_FALSE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (101)));

  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;  /* empty again */
  ASSERT_TRUE (add (3));
  // Eight lines are the six so far, a second "up" and item 3. The new id is 102 because ids freed
  // by the vanishing come after those not used yet.
  ASSERT_TRUE (wait_log (8));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 6, log.end ()),
               ElementsAre ("up", added_line (102, 3)));
}

// Here the connection itself is lost, not just the service's name. The log has to look the same as
// for a vanished service, with each object removed once and "down" last.
TEST_F (FollowTest, ABusRestartRemovesEveryObjectOnceAndTheTreeIsReadAgainAfterReconnecting)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow (kItems, true);
  ASSERT_TRUE (wait_log (3));
  // A bus killed this way cannot announce that any name lost its owner, so the closed connection
  // is the only sign the plugin gets.
  kill_bus (SIGKILL);
  ASSERT_TRUE (wait_log (6));
  EXPECT_THAT (std::vector<std::string> (log.begin () + 3, log.end ()),
               ElementsAre (removed_line (100, 1), removed_line (101, 2), "down"));

  ASSERT_TRUE (restart_bus ());
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_restart (mock_, error)) << error;  /* it ended with its bus */
  ASSERT_TRUE (add (3));
  ASSERT_TRUE (wait_log (8));
  ASSERT_TRUE (add (4));  /* told by a signal, on the new connection */
  ASSERT_TRUE (wait_log (9));
  // Comparing everything after the sixth line also catches a repeat: a second round of removals or
  // another "down" on reconnecting would show up ahead of "up".
  EXPECT_THAT (std::vector<std::string> (log.begin () + 6, log.end ()),
               ElementsAre ("up", added_line (102, 3), added_line (103, 4)));
}

// How many of the 50 objects get reported before the service is seen to be gone depends on timing
// and may be none. The test therefore checks the pairing of lines and not their number.
TEST_F (FollowTest, ServiceKilledWhileObjectsAreAddedLeavesEveryAddedPaired)
{
  follow ();
  ASSERT_TRUE (wait_log (1));
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_add_managed_objects (mock_, (std::string (kManager) + "/b").c_str (),
                                                     0, 50, kItem, nullptr, error)) << error;
  halvix_test_mock_kill (mock_);  /* before the plugin has seen the signals */
  ASSERT_TRUE (wait_until ([&] { return log.back () == "down"; }, "service_down"));
  // Work still pending for an object could report it after "down". Running the loop until it is
  // quiet gives such a late line the chance to appear.
  drain ();
  const std::vector<std::string> added = lines ("+");
  const std::vector<std::string> removed = lines ("-");
  // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ (added.size (), removed.size ());
  // Drops the sign and compares id and path, cutting the addition to the removal's length. For
  // "-100 /x" that is the six characters "100 /x". Pairing by index also demands that removals
  // follow the order of the additions.
  for (size_t i = 0; i < added.size (); i++)
    EXPECT_EQ (removed[i].substr (1), added[i].substr (1, removed[i].size () - 1));
  EXPECT_EQ (log.back (), "down");
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u);  /* the plugin's own id 1 */
}

TEST_F (FollowTest, ServiceDyingDuringTheFirstReadReportsNothing)
{
  testkit::Error error;
  // The addition of item 1 is signalled while the first read is still waiting. It must be held
  // back, and then dropped when the service dies instead of answering.
  ASSERT_TRUE (halvix_test_mock_add_at_next_reply (mock_, item (1).c_str (), item_interfaces (1),
                                                   HALVIX_TEST_REPLY_STALE, error)) << error;
  ASSERT_TRUE (halvix_test_mock_exit_at_next_reply (mock_, error)) << error;
  follow ();
  // The log starts out empty here, and back () on an empty vector is undefined, so emptiness is
  // tested first.
  ASSERT_TRUE (wait_until ([&] { return !log.empty () && log.back () == "down"; }, "service_down"));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", "down"));

  ASSERT_TRUE (halvix_test_mock_restart (mock_, error)) << error;
  ASSERT_TRUE (add (2));
  ASSERT_TRUE (wait_log (4));
  // Item 2 gets the first id of the range, which shows that the dropped item 1 did not use one up.
  EXPECT_EQ (log[3], added_line (100, 2));
}

/* ---- Ids ---------------------------------------------------------------------------- */

TEST_F (FollowTest, TheRangeIsTheFollowersAlone)
{
  ASSERT_TRUE (add (1));
  int destroyed = 0;
  plugin_ = halvix_plugin_dbus_new (producer_ref ());
  const char *const items[] = {kItem, nullptr};
  EXPECT_EQ (halvix_plugin_dbus_follow_objects (plugin_, kManager, items, 100, 10, nullptr, nullptr,
                                                nullptr, nullptr), 0u) << "names not fixed yet";
  if (lean_mode ())
    halvix_plugin_dbus_set_lean (plugin_, TRUE);
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 1, kBusName, kManager, kItem, nullptr));
  /* Id 1 is registered: a range holding it as its first, a middle or its
   * last id is refused; one that ends or starts next to it is accepted. */
  const struct {
    int  first, n;
    bool accepted;
  } around_one[] = {{1, 10, false}, {0, 10, false}, {-8, 10, false}, {2, 10, true}, {-9, 10, true}};
  for (const auto &r : around_one)
    {
      const guint number = halvix_plugin_dbus_follow_objects (plugin_, kManager, items, r.first,
                                                              r.n, nullptr, nullptr, nullptr,
                                                              nullptr);
      EXPECT_EQ (number != 0, r.accepted) << r.first << "+" << r.n;
      if (number != 0)
        {
          EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, number));
        }
    }
  const char *const bad_interface[] = {"not an interface", nullptr};
  const struct {
    const char        *manager;
    const char *const *interfaces;
    int                first, n;
  } refused[] = {
    {kManager, items, 0, 0},
    {kManager, items, G_MAXINT - 5, 7},
    {"no/path", items, 100, 10},
    {kManager, bad_interface, 100, 10},
  };
  for (const auto &r : refused)
    EXPECT_EQ (halvix_plugin_dbus_follow_objects (plugin_, r.manager, r.interfaces, r.first, r.n,
                                                  nullptr, nullptr, nullptr, nullptr), 0u)
        << r.manager << " " << r.first << "+" << r.n;

  follower_ = halvix_plugin_dbus_follow_objects (
      plugin_, kManager, items, 100, 10,
      [] (HalvixPluginDbus *, int id, const gchar *, GVariant *, gpointer data) {
        static_cast<FollowTest *> (data)->log.push_back ("+" + std::to_string (id));
      },
      nullptr, this, nullptr);
  ASSERT_NE (follower_, 0u);
  EXPECT_EQ (halvix_plugin_dbus_follow_objects (plugin_, kManager, items, 109, 5, nullptr, nullptr,
                                                &destroyed, nullptr), 0u) << "overlaps";
  ASSERT_TRUE (wait_until ([&] { return log.size () == 1; }, "item 1"));
  EXPECT_THAT (log, ElementsAre ("+100"));

  EXPECT_FALSE (halvix_plugin_dbus_setup_connection (plugin_, 105, nullptr, item (5).c_str (),
                                                     nullptr, nullptr));
  EXPECT_FALSE (halvix_plugin_dbus_remove_connection (plugin_, 100));
  EXPECT_TRUE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));
  EXPECT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 110, nullptr, item (5).c_str (),
                                                    nullptr, nullptr));

  const guint second = halvix_plugin_dbus_follow_objects (
      plugin_, kManager, items, 200, 1, nullptr, nullptr, &destroyed,
      [] (gpointer data) { ++*static_cast<int *> (data); });
  ASSERT_NE (second, 0u);
  EXPECT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
  EXPECT_FALSE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
  EXPECT_FALSE (halvix_plugin_dbus_unfollow_objects (plugin_, 0));
  EXPECT_FALSE (g_hash_table_contains (plugin_->connections, GINT_TO_POINTER (100)));
  EXPECT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 100, nullptr, item (5).c_str (),
                                                    nullptr, nullptr));
  halvix_plugin_dbus_destroy (plugin_);  /* ends the second follower */
  plugin_ = nullptr;
  EXPECT_EQ (destroyed, 1);
}

TEST_F (FollowTest, ObjectsPastTheRangeAreLeftOutWithAWarning)
{
  for (int n = 1; n <= 3; n++)
    ASSERT_TRUE (add (n));
  // Starts capturing before anything is followed, since the warning can come as soon as the first
  // read is done.
  HalvixTestLogCapture *capture = halvix_test_log_capture_new (nullptr, G_LOG_LEVEL_WARNING);
  plugin_ = halvix_plugin_dbus_new (producer_ref ());
  plugin_->user_data = this;
  if (lean_mode ())
    halvix_plugin_dbus_set_lean (plugin_, TRUE);
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 1, kBusName, kManager, kItem, nullptr));
  const char *const items[] = {kItem, nullptr};
  // Two ids, -1 and 0, for three objects. Negative ids and 0 are ordinary object ids; only the
  // returned handle uses 0 for failure. The range also ends just short of the registered id 1.
  ASSERT_NE (halvix_plugin_dbus_follow_objects (
                 plugin_, kManager, items, -1, 2,
                 [] (HalvixPluginDbus *, int id, const gchar *, GVariant *, gpointer data) {
                   static_cast<FollowTest *> (data)->log.push_back ("+" + std::to_string (id));
                 },
                 nullptr, this, nullptr), 0u);
  // Waits for both, as the warning and the two reports need not arrive in a fixed order.
  ASSERT_TRUE (wait_until ([&] { return halvix_test_log_capture_n_messages (capture) > 0 &&
                                         log.size () == 2; }, "the warning"));
  drain ();
  // The first character is the mark of an addition, so "+-1" reads as the addition of id -1.
  EXPECT_THAT (log, ElementsAre ("+-1", "+0"));
  EXPECT_THAT (halvix_test_log_capture_message (capture, 0),
               testing::HasSubstr ("1 object(s) not followed"));
  halvix_test_log_capture_free (capture);
}

/* ---- Nothing of an object after it went --------------------------------------------- */

TEST_F (FollowTest, NoRouteAndNoReplyOfAnObjectReachesThePluginAfterItWent)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  follow ();
  ASSERT_TRUE (wait_log (3));
  const guint route = halvix_plugin_dbus_add_route (
      plugin_, 100, kItem, "Tick",
      [] (HalvixPluginDbus *, int id, const gchar *, const gchar *, GVariant *, gpointer data) {
        static_cast<FollowTest *> (data)->log.push_back ("tick " + std::to_string (id));
      },
      this, nullptr);
  ASSERT_NE (route, 0u);
  testkit::Error error;
  // The call goes to the manager's object, while the 'path' detail makes the signal appear to come
  // from item 1. That way it can still be sent once item 1 itself has gone.
  const auto tick_from_item1 = [&] {
    return halvix_test_mock_call (
        mock_, kManager, "EmitSignalDetailed",
        g_variant_new_parsed ("(%s, 'Tick', 'u', [<uint32 1>], {'path': <%o>})", kItem,
                              item (1).c_str ()),
        error);
  };
  // First shows that the route works while the object exists. Without this, silence after the
  // removal would prove nothing.
  GVariant *done = tick_from_item1 ();
  ASSERT_NE (done, nullptr) << error;
  g_variant_unref (done);
  ASSERT_TRUE (wait_log (4));
  EXPECT_EQ (log[3], "tick 100");

  /* Gone, then a signal from its path, both queued before the plugin
   * looks. */
  ASSERT_TRUE (remove (1));
  done = tick_from_item1 ();
  ASSERT_NE (done, nullptr) << error;
  g_variant_unref (done);
  // Item 3 is announced after the stray signal, so once it is reported the plugin has had that
  // signal before it.
  ASSERT_TRUE (add (3));
  ASSERT_TRUE (wait_until ([&] { return id_of (item (3)) != -1; }, "item 3"));
  drain ();
  EXPECT_THAT (std::vector<std::string> (log.begin () + 4, log.end ()),
               ElementsAre (removed_line (100, 1), added_line (102, 3)));

  /* A call in flight on an object that goes while it is answered: the
   * object removes itself before replying. */
  ASSERT_TRUE (halvix_test_mock_add_method (
      mock_, item (2).c_str (), kItem, "Vanish", "", "s",
      "import dbusmock.mockobject as m\n"
      "m.objects['/org/example/Tree'].RemoveManagedObject(self.path)\n"
      "ret = 'still here'", error)) << error;
  // Lives on the stack and is written by the callback, so the test must wait for the call to end.
  // It carries the plugin because finishing the call needs it.
  struct Outcome {
    HalvixPluginDbus *plugin;
    bool              done = false;
    GError           *error = nullptr;
  } outcome{plugin_};
  halvix_plugin_dbus_method_call_async (
      plugin_, 101, "Vanish", nullptr, nullptr,
      [] (GObject *, GAsyncResult *result, gpointer data) {
        auto *o = static_cast<Outcome *> (data);
        GVariant *reply = halvix_plugin_dbus_method_call_finish (o->plugin, result, &o->error);
        if (reply != nullptr)
          g_variant_unref (reply);
        o->done = true;
      },
      &outcome);
  ASSERT_TRUE (wait_until ([&] { return outcome.done; }, "the call's end"));
  // The reply 'still here' was sent, yet the caller must see a cancellation. If the reply got
  // through, the error would be null, which does not match and fails the check.
  EXPECT_TRUE (g_error_matches (outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      << (outcome.error != nullptr ? outcome.error->message : "a reply");
  g_clear_error (&outcome.error);
  // The call may end before the removal is reported, so the line is waited for and not expected at
  // once.
  ASSERT_TRUE (wait_until ([&] { return log.back () == removed_line (101, 2); }, "item 2 gone"));
}

/* ---- Objects that go while their batch's proxies are made ------------------------- */

/* HALVIX_TEST_SCALE divides load counts in the slow passes. */
int
test_scale ()
{
  const char *scale = g_getenv ("HALVIX_TEST_SCALE");
  return scale != nullptr && atoi (scale) > 1 ? atoi (scale) : 1;
}

/* The record on @path, or NULL. */
const HalvixPluginDbusConnection *
record_on (HalvixPluginDbus *plugin, const std::string &path)
{
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    if (path == static_cast<const HalvixPluginDbusConnection *> (value)->object_path)
      return static_cast<const HalvixPluginDbusConnection *> (value);
  return nullptr;
}

enum class Goes { object, follower };
struct GoesCase {
  const char *name;
  Goes        goes;
};
constexpr GoesCase kGoesCases[] = {{"ObjectRemoved", Goes::object},
                                   {"FollowerEnded", Goes::follower}};

class GoesInFlight : public FollowTest, public testing::WithParamInterface<GoesCase> {};

/* Item 1's proxies are in, item 2's read is held back by the service, so
 * their batch is still being made when item 1 (or every followed record)
 * goes; then item 2's reply comes. */
TEST_P (GoesInFlight, ARecordThatGoesBeforeItsBatchIsMadeIsNeverReported)
{
  if (lean_mode ())
    GTEST_SKIP () << "lean proxies read nothing, so no reply can be held back; the churn test "
                     "covers lean mode";
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_hold_get_all (mock_, item (2).c_str (), error)) << error;
  follow ();
  ASSERT_TRUE (wait_until (
      [&] {
        const HalvixPluginDbusConnection *record = record_on (plugin_, item (1));
        return record != nullptr && record->method_proxy != nullptr &&
               halvix_test_mock_held_get_all (mock_, item (2).c_str (), nullptr) > 0;
      },
      "item 1's proxies, item 2's read held"));
  EXPECT_THAT (log, ElementsAre ("up"));

  if (GetParam ().goes == Goes::object)
    {
      ASSERT_TRUE (remove (1));
      ASSERT_TRUE (wait_until ([&] { return record_on (plugin_, item (1)) == nullptr; },
                               "item 1's record gone"));
    }
  else
    {
      ASSERT_TRUE (halvix_plugin_dbus_unfollow_objects (plugin_, follower_));
      EXPECT_EQ (record_on (plugin_, item (1)), nullptr);
      EXPECT_EQ (record_on (plugin_, item (2)), nullptr);
    }
  ASSERT_TRUE (halvix_test_mock_release_get_all (mock_, item (2).c_str (), error)) << error;
  if (GetParam ().goes == Goes::object)
    {
      ASSERT_TRUE (wait_log (2));
      EXPECT_THAT (log, ElementsAre ("up", added_line (101, 2)));
    }
  else
    {
      ASSERT_TRUE (add (3));
      ASSERT_TRUE (wait_until (
          [&] { return halvix_test_mock_held_get_all (mock_, item (2).c_str (), nullptr) == 0; },
          "item 2's reply sent"));
      drain ();
      EXPECT_THAT (log, ElementsAre ("up"));
    }
  /* The plugin goes on: a signal route and a call on the object that stayed. */
  if (GetParam ().goes == Goes::object)
    {
      GError *call_error = nullptr;
      GVariant *reply = halvix_plugin_dbus_get_property (
          plugin_, 101, g_variant_new ("(ss)", kItem, "Name"), &call_error);
      ASSERT_NE (reply, nullptr) << call_error->message;
      g_variant_unref (reply);
    }
}

INSTANTIATE_TEST_SUITE_P (BatchInFlight, GoesInFlight, testing::ValuesIn (kGoesCases),
                          [] (const testing::TestParamInfo<GoesCase> &param) {
                            return std::string (param.param.name);
                          });

/* The default proxies of a large tree read their properties a window at a
 * time: with every read held, far fewer than the tree's objects wait at
 * once (the test bus, like a stock system bus, lets a connection wait on
 * 128 replies: the kit's control calls below fail when the window does not
 * hold), and each reply lets the next in, until every object is followed. */
TEST_F (FollowTest, ALargeTreesProxiesAreMadeAWindowAtATime)
{
  if (lean_mode ())
    GTEST_SKIP () << "lean proxies read nothing";
  const int objects = 100;  /* four rules each, within the test bus's 512 */
  testkit::Error error;
  for (int n = 1; n <= objects; n++)
    {
      ASSERT_TRUE (add (n));
      ASSERT_TRUE (halvix_test_mock_hold_get_all (mock_, item (n).c_str (), error)) << error;
    }
  const auto held = [&] {
    int total = 0;
    for (int n = 1; n <= objects; n++)
      total += halvix_test_mock_held_get_all (mock_, item (n).c_str (), nullptr);
    return total;
  };
  follow (kItems, false, objects);
  ASSERT_TRUE (wait_until ([&] { return held () > 0; }, "the first reads"));
  drain ();
  const int waiting = held ();
  EXPECT_GT (waiting, 0);
  EXPECT_LT (waiting, objects);
  EXPECT_THAT (log, ElementsAre ("up"));

  for (int n = 1; n <= objects; n++)
    ASSERT_TRUE (halvix_test_mock_release_get_all (mock_, item (n).c_str (), error)) << error;
  ASSERT_TRUE (wait_log (1 + objects));
  EXPECT_EQ (lines ("+").size (), static_cast<size_t> (objects));
}

/* Objects added and removed back to back while a large tree is followed:
 * batches are in flight all the time, and records go from every one of
 * them. Each object is reported added at most once and removed only after
 * it was added; the tree left at the end is the service's. */
TEST_F (FollowTest, ChurnWhileALargeTreeIsFollowedKeepsEveryReportPaired)
{
  /* The default mode's four rules per object would pass the test bus's
   * limit of 512 long before lean mode's thousands. */
  const int objects = (lean_mode () ? 2000 : 100) / test_scale ();
  const int rounds = 5;
  testkit::Error error;
  const std::string prefix = std::string (kManager) + "/n";
  ASSERT_TRUE (halvix_test_mock_add_managed_objects (mock_, prefix.c_str (), 0, objects, kItem,
                                                     nullptr, error)) << error;
  ASSERT_TRUE (halvix_test_mock_add_method (
      mock_, kManager, "org.freedesktop.DBus.Mock", "Churn", "uu", "",
      "import dbusmock.mockobject as m\n"
      "manager = m.objects['/org/example/Tree']\n"
      "for i in range(args[0], args[0] + args[1]):\n"
      "    manager.RemoveManagedObject('/org/example/Tree/n%d' % i)\n"
      "    manager.AddManagedObject('/org/example/Tree/n%d' % i, {'org.example.Item': {}})\n",
      error)) << error;
  follow (kItems, false, objects);
  /* The service churns from another thread while this one runs the
   * plugin, so that removals land among the proxies of earlier bursts. */
  std::atomic<bool> churned{false};
  std::string churn_error;
  std::thread churn ([&] {
    for (int round = 0; round < rounds && churn_error.empty (); round++)
      for (int first = 0; first < objects && churn_error.empty (); first += 50)
        {
          GError *local = nullptr;
          GVariant *done = halvix_test_mock_call (
              mock_, kManager, "Churn",
              g_variant_new ("(uu)", first, MIN (50, objects - first)), &local);
          if (done == nullptr)
            churn_error = local->message;
          g_clear_pointer (&done, g_variant_unref);
          g_clear_error (&local);
        }
    churned = true;
  });
  while (!churned)
    g_main_context_iteration (g_main_context_get_thread_default (), FALSE);
  churn.join ();
  ASSERT_EQ (churn_error, "");
  std::map<std::string, int> present;  /* path: times added minus removed */
  ASSERT_TRUE (wait_until (
      [&] {
        present.clear ();
        for (const std::string &line : log)
          if (line[0] == '+' || line[0] == '-')
            {
              const std::string path = line.substr (line.find (' ') + 1,
                                                    line.find (' ', line.find (' ') + 1) -
                                                        line.find (' ') - 1);
              int &count = present[path];
              count += line[0] == '+' ? 1 : -1;
              EXPECT_TRUE (count == 0 || count == 1) << line;
            }
        return std::count_if (present.begin (), present.end (),
                              [] (const auto &entry) { return entry.second == 1; }) == objects;
      },
      "every object followed once at the end", 60000));
  EXPECT_EQ (static_cast<int> (g_hash_table_size (plugin_->connections)), objects + 1);
}

/* ---- Proxies ------------------------------------------------------------------------ */

/* Followed objects get their proxies with their batch, whatever live
 * registration says, and are told through added only. */
TEST_F (FollowTest, WithLiveRegistrationOnObjectsGetTheirProxiesInTheirBatchAndNoReadyReport)
{
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (add (2));
  live = true;
  follow ();
  ASSERT_TRUE (wait_log (3));
  ASSERT_TRUE (add (3));
  ASSERT_TRUE (wait_log (4));
  /* A live registration of the plugin's own still gets its report. */
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 2, nullptr, item (1).c_str (),
                                                    nullptr, nullptr));
  ASSERT_TRUE (wait_log (5));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 1), added_line (101, 2),
                                 added_line (102, 3), "ready 2"));
  EXPECT_THAT (added_without_proxy, testing::IsEmpty ());
}

/* Item 1 gets id 100 and goes while its proxies are on their way; item 2
 * takes the freed id (the range has one) in a batch of its own. The first
 * batch's end must not report the id: it is reported once, after its own
 * batch, with its proxies. */
TEST_F (FollowTest, AnIdFreedAndTakenAgainWhileItsFirstBatchIsInFlightIsReportedOnce)
{
  if (lean_mode ())
    GTEST_SKIP () << "lean proxies are made without a round trip: no signal is handled while "
                     "a batch is on its way";
  follow (kItems, false, 1);
  ASSERT_TRUE (wait_log (1));
  ASSERT_TRUE (add (1));
  ASSERT_TRUE (wait_until ([&] { return g_hash_table_contains (plugin_->connections,
                                                               GINT_TO_POINTER (kFirstId)); },
                           "item 1's record"));
  /* The follower sends the burst's batch from an idle of this priority,
   * attached before this one: this runs right after the batch started. */
  struct Step {
    std::function<bool ()> run;
    bool                   done = false;
  } step{[this] { return remove (1) && add (2); }};
  GSource *idle = g_idle_source_new ();
  g_source_set_priority (idle, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback (idle, [] (gpointer data) -> gboolean {
    auto *s = static_cast<Step *> (data);
    s->done = s->run ();
    return G_SOURCE_REMOVE;
  }, &step, nullptr);
  g_source_attach (idle, g_main_context_get_thread_default ());
  g_source_unref (idle);
  ASSERT_TRUE (wait_until ([&] { return step.done; }, "item 1 gone, item 2 there"));
  ASSERT_TRUE (wait_log (2));
  testkit::Error error;
  GVariant *done = halvix_test_mock_call (mock_, nullptr, "ClearCalls", nullptr, error);
  ASSERT_NE (done, nullptr) << error;
  g_variant_unref (done);
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", added_line (100, 2)));
  EXPECT_THAT (added_without_proxy, testing::IsEmpty ());
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin_->connections, GINT_TO_POINTER (kFirstId)));
  ASSERT_NE (record, nullptr);
  EXPECT_STREQ (record->object_path, item (2).c_str ());
}

/* ---- Cost --------------------------------------------------------------------------------- */

TEST_F (FollowTest, LeanFollowingCostsNoMatchRulePerObject)
{
  if (!lean_mode ())
    GTEST_SKIP () << "default proxies hold rules of their own; lean mode is the one to follow "
                     "large trees";
  ASSERT_TRUE (add (1));
  follow ();
  ASSERT_TRUE (wait_log (2));
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  // Copied into a string, since the name belongs to the connection that is released on the next
  // line.
  const std::string me = g_dbus_connection_get_unique_name (bus);
  g_object_unref (bus);
  const gint64 with_one = match_rules (me.c_str ());
  ASSERT_GT (with_one, 0) << "the bus's statistics are needed";
  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_add_managed_objects (mock_, (std::string (kManager) + "/n").c_str (),
                                                     0, 200, kItem, nullptr, error)) << error;
  // 202 lines are "up", the first object and the 200 new ones. Counting any earlier could miss
  // rules that were still to be added.
  ASSERT_TRUE (wait_log (202));
  EXPECT_EQ (match_rules (me.c_str ()), with_one);
}

}  // namespace
}  // namespace halvix::test
