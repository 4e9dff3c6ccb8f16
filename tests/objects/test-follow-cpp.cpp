/* halvix::ObjectTree on the kit's ObjectManager mock: the handlers see
 * each object once, its properties included, and none runs after stop()
 * or the tree's end; a stopped tree follows again.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.hpp>
#include <halvix-testkit.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The mock owns kName on the test bus and puts its ObjectManager at kManager; the plugins below
// watch the same pair, so the three constants have to stay in step with the paths spelled out in
// the tests.
constexpr char kName[] = "org.example.Tree";
constexpr char kManager[] = "/org/example/Tree";
constexpr char kItem[] = "org.example.Item";

using Plugin = halvix::DbusPlugin<4>;

// The mock lives from SetUp () until the fixture is destroyed, while plugins and trees are locals
// of the test bodies, so they are gone before the mock is freed.
class ObjectTreeTest : public halvix::testkit::Test {
 protected:
  ~ObjectTreeTest () override { halvix_test_mock_free (mock_); }
  void SetUp () override
  {
    // The base sets up first, as bus () on the next line belongs to it.
    halvix::testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new_object_manager (bus (), kName, kManager);
    halvix::testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
  }
  // A failed ASSERT_TRUE in here returns from add () only: the test is marked failed but its body
  // runs on, usually into a wait that then fails.
  void add (const char *path, const char *name)
  {
    halvix::testkit::Error error;
    // The %s placeholders take plain C strings and do the quoting: "first" gives
    // {'org.example.Item': {'Name': <'first'>}}.
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        mock_, path, g_variant_new_parsed ("{%s: {'Name': <%s>}}", kItem, name), error))
        << error;
  }

  HalvixTestMock *mock_ = nullptr;
};

TEST_F (ObjectTreeTest, HandlersSeeEachObjectOnceAndNoneAfterTheTreeStops)
{
  // Added before the tree follows, so this object has to come from reading the existing tree,
  // while b further down comes as a change to it.
  add ("/org/example/Tree/a", "first");
  Plugin plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (true));
  // Id 1 is the plugin's own and stays outside the tree's range, which is 10 to 14 (first id 10, 5
  // ids).
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  std::vector<std::string> seen;
  {
    // The tree has a scope of its own so that it ends while plugin, seen and the mock live on;
    // only then can a late handler call show up in seen.
    halvix::ObjectTree tree;
    const auto added = [&seen] (const halvix::TreeObject &object) {
      const halvix::Variant properties = object.properties (kItem);
      const gchar *name = "?";
      // "&s" lends a pointer into properties, so name may be used only while that Variant is
      // alive; it is copied into the log line before the lambda returns. Without a Name the line
      // ends in "?".
      if (properties.get () != nullptr)
        g_variant_lookup (properties.get (), "Name", "&s", &name);
      seen.push_back ("+" + std::to_string (object.id) + " " + object.path + " " + name);
    };
    const auto removed = [&seen] (const halvix::TreeObject &object) {
      seen.push_back ("-" + std::to_string (object.id) + " " + object.path);
    };
    ASSERT_TRUE (tree.follow (plugin, kManager, kItem, 10, 5, added, removed));
    // A tree that already follows refuses a second follow (), even for a range that does not
    // overlap the first (20 to 24).
    EXPECT_FALSE (tree.follow (plugin, kManager, kItem, 20, 5, added, removed));
    // Id 12 lies within 10 to 14, so the plugin may not use it for itself while the tree holds the
    // range; the same call succeeds at the end of the test.
    EXPECT_FALSE (plugin.watch (12, kName, "/org/example/x", kItem)) << "the tree's range";
    ASSERT_TRUE (wait_until ([&] { return seen.size () == 1; }, "the tree"));
    add ("/org/example/Tree/b", "second");
    halvix::testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_remove_managed_object (mock_, "/org/example/Tree/a", error))
        << error;
    ASSERT_TRUE (wait_until ([&] { return seen.size () == 3; }, "b added, a removed"));
    // The lines are in the order of the handler calls, not of the mock's changes: b was added
    // before a was removed, yet "-10" comes ahead of "+11".
    EXPECT_THAT (seen, testing::ElementsAre ("+10 /org/example/Tree/a first",
                                             "-10 /org/example/Tree/a",
                                             "+11 /org/example/Tree/b second"));
    add ("/org/example/Tree/c", "third");  /* queued, then the tree ends */
  }
  // Gives anything still queued for c the chance to run; a handler outliving its tree would make
  // seen longer than 3.
  halvix_test_drain_main_context ();
  // Taking the service away is a second chance for a late call, as b was never reported as
  // removed.
  halvix_test_mock_kill (mock_);
  halvix_test_drain_main_context ();
  EXPECT_EQ (seen.size (), 3u);
  EXPECT_TRUE (plugin.watch (12, kName, "/org/example/x", kItem)) << "the range is free again";
}

/* Objects come and go one at a time on a range of 2 ids and a table of 2
 * routes, each object's route added in added: a signal reaches only the
 * route of the object that sent it, whoever had its id before, and the
 * table never fills. Both proxy modes. */
class RoutesOfFollowedObjects : public ObjectTreeTest, public testing::WithParamInterface<bool> {};

TEST_P (RoutesOfFollowedObjects, EndWithTheirObject)
{
  // Two route slots serve five objects in turn. If routes outlived their objects, those of objects
  // 0 and 1 would fill the table and on_signal () for object 2 would fail into errors.
  halvix::DbusPlugin<2> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  // Gathers all that the handlers touch, so that added needs to capture a single reference; heard
  // and present below are only shorter names for its members.
  struct Seen {
    halvix::DbusPlugin<2>   &plugin;
    std::vector<std::string> heard, errors, present;
  } seen{plugin, {}, {}, {}};
  std::vector<std::string> &heard = seen.heard;
  std::vector<std::string> &present = seen.present;
  halvix::ObjectTree tree;
  const auto added = [&seen] (const halvix::TreeObject &object) {
    seen.present.push_back (object.path);
    // The route is added from within added, under the id the object has just been given. The
    // handler keeps a copy of that id, since it runs long after this call and its object reference
    // are over.
    auto result = seen.plugin.on_signal (
        object.id, "State", [&seen, id = object.id] (guint32 state) {
          seen.heard.push_back (std::to_string (id) + ":" + std::to_string (state));
        });
    if (!result)
      seen.errors.push_back (result.error ().message ());
  };
  const auto removed = [&] (const halvix::TreeObject &) {};
  // The range is 10 and 11 only, so five objects can be followed only if ids are used again.
  ASSERT_TRUE (tree.follow (plugin, kManager, kItem, 10, 2, added, removed));
  halvix::testkit::Error error;
  for (int n = 0; n < 5; n++)
    {
      const std::string path = std::string (kManager) + "/d" + std::to_string (n);
      add (path.c_str (), "device");
      // removed does nothing and present is never shortened, so its size counts all objects seen
      // so far: n + 1 once object n is in.
      ASSERT_TRUE (wait_until ([&] { return present.size () == static_cast<size_t> (n + 1); },
                               "the device added"));
      // Lets work still pending from added run before the signal is sent.
      drain ();
      // The argument is the object's number n, which is how the final loop tells whose signal each
      // entry of heard came from.
      ASSERT_TRUE (halvix_test_mock_emit_signal (mock_, path.c_str (), kItem, "State",
                                                 g_variant_new ("(u)", n), error)) << error;
      // The test is for equality, not for "at least": a stale route answering along with the right
      // one would push the count past n + 1.
      ASSERT_TRUE (wait_until ([&] { return heard.size () == static_cast<size_t> (n + 1); },
                               "the device's State"));
      ASSERT_TRUE (halvix_test_mock_remove_managed_object (mock_, path.c_str (), error)) << error;
      // The removal has to be handled before the next object arrives, or that object would find
      // the id and the route slot still taken.
      drain ();
    }
  drain ();
  EXPECT_THAT (seen.errors, testing::IsEmpty ());
  // Fatal, because the loop below indexes heard[0] to heard[4].
  ASSERT_EQ (heard.size (), 5u) << "one handler per signal";
  // Only the part after the colon is compared, as the id in front may be either of the two: "10:3"
  // and "11:3" both give "3" for n = 3.
  for (int n = 0; n < 5; n++)
    EXPECT_EQ (heard[n].substr (heard[n].find (':') + 1), std::to_string (n));
}

// testing::Bool () runs false, then true; the function turns these into the test name endings
// "Default" and "Lean", so a failure shows its mode.
INSTANTIATE_TEST_SUITE_P (BothModes, RoutesOfFollowedObjects, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &param) {
                            return param.param ? "Lean" : "Default";
                          });

TEST_F (ObjectTreeTest, AStoppedTreeIsNotFollowingAndFollowsAgain)
{
  add ("/org/example/Tree/a", "first");
  // The mock and its object a serve both passes, while plugin, tree and log are new in each. The
  // tree is declared after the plugin and so ends before it.
  for (const bool lean : {false, true})
    {
      SCOPED_TRACE (lean ? "lean" : "default");
      Plugin plugin (producer_ref ());
      ASSERT_TRUE (plugin.set_lean (lean));
      ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
      std::vector<std::string> seen;
      const auto added = [&seen] (const halvix::TreeObject &object) {
        seen.push_back ("+" + std::to_string (object.id) + " " + object.path);
      };
      const auto removed = [&seen] (const halvix::TreeObject &object) {
        seen.push_back ("-" + std::to_string (object.id) + " " + object.path);
      };
      halvix::ObjectTree tree;
      ASSERT_TRUE (tree.follow (plugin, kManager, kItem, 10, 5, added, removed));
      ASSERT_TRUE (wait_until ([&] { return seen.size () == 1; }, "the tree"));
      // stop () tells whether there was something to stop: true here, false when repeated below.
      EXPECT_TRUE (tree.stop ());
      EXPECT_FALSE (tree.following ());
      EXPECT_FALSE (tree.stop ()) << "stopped already";
      // Asks for the very range used before, which works only if stop () gave ids 10 to 14 back.
      auto again = tree.follow (plugin, kManager, kItem, 10, 5, added, removed);
      ASSERT_TRUE (again) << again.error ().message ();
      EXPECT_TRUE (tree.following ());
      ASSERT_TRUE (wait_until ([&] { return seen.size () == 2; }, "the tree read again"));
      // Two "+" lines and no "-" between them: stopping does not report the objects as removed,
      // and the second follow starts again at id 10.
      EXPECT_THAT (seen, testing::ElementsAre ("+10 /org/example/Tree/a", "+10 /org/example/Tree/a"));
    }
}

/* ---- Every interface of the followed objects --------------------------------------- */

namespace every_interface {

constexpr char kSensor[] = "org.example.Sensor";
constexpr char kOther[] = "org.example.Other";
using halvix::testkit::Error;

/* One plugin following two kinds of objects (items and sensors), both
 * with every interface, in both proxy modes. */
class FollowEveryInterface : public ObjectTreeTest, public testing::WithParamInterface<bool> {
 protected:
  // @interfaces is GVariant text and is itself the format string, so a '%' in it would be taken as
  // a placeholder; double it if one is ever needed.
  void add_object (const char *path, const char *interfaces)
  {
    Error error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (mock_, path,
                                                      g_variant_new_parsed (interfaces), error))
        << error;
  }
  // @in and @out are D-Bus signatures, empty for none. @code reads its arguments from args and
  // leaves the reply in ret, as in "ret = 'item ' + args[0]".
  void add_method (const char *path, const char *interface, const char *name, const char *in,
                   const char *out, const char *code)
  {
    Error error;
    ASSERT_TRUE (halvix_test_mock_add_method (mock_, path, interface, name, in, out, code, error))
        << error;
  }
  /* The property reads the mock answered on @path. */
  int reads (const char *path)
  {
    Error error;
    // Get and GetAll are added up because either would be a round trip for a property; a test
    // compares the sum before and after its reads.
    const int get = halvix_test_mock_count_calls (mock_, path, "Get", error);
    const int get_all = halvix_test_mock_count_calls (mock_, path, "GetAll", error);
    EXPECT_GE (get, 0) << error;
    return get + get_all;
  }

  struct Log {
    std::vector<std::string> lines;
    void operator() (const halvix::TreeObject &object)
    {
      lines.push_back ((object.interfaces != nullptr ? "+" : "-") + std::to_string (object.id) +
                       " " + object.path);
    }
  };
};

TEST_P (FollowEveryInterface, CallsReachEachKindOfObjectOnItsOwnInterface)
{
  add_object ("/org/example/Tree/item", "{'org.example.Item': {'Name': <'lamp'>}}");
  // Other is not among the followed kinds below; it is here to show that a followed object brings
  // its remaining interfaces along.
  add_object ("/org/example/Tree/sensor",
              "{'org.example.Sensor': {'Level': <@u 3>}, 'org.example.Other': @a{sv} {}}");
  add_method ("/org/example/Tree/item", kItem, "Describe", "s", "s", "ret = 'item ' + args[0]");
  add_method ("/org/example/Tree/sensor", kSensor, "Read", "", "u", "ret = 42");
  halvix::DbusPlugin<4> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  std::vector<std::string> seen;
  const auto added = [&seen] (const halvix::TreeObject &object) { seen.push_back (object.path); };
  const auto removed = [] (const halvix::TreeObject &) {};
  // joined and left report changes to objects already followed. Interfaces an object has from the
  // start do not go through joined, so seen holds exactly the two paths at first.
  const auto joined = [&seen] (const halvix::TreeInterface &change) {
    seen.push_back (std::string ("+ ") + change.path + " " + change.interface_name);
  };
  const auto left = [&seen] (const halvix::TreeInterface &change) {
    seen.push_back (std::string ("- ") + change.path + " " + change.interface_name);
  };
  // A list ended by nullptr. One match is enough for an object to be followed: the item has only
  // the first interface, the sensor only the second.
  const char *const kinds[] = {kItem, kSensor, nullptr};
  halvix::ObjectTree tree;
  ASSERT_TRUE (tree.follow_full (plugin, kManager, kinds, 10, 4, added, removed, joined, left));
  ASSERT_TRUE (wait_until ([&] { return seen.size () == 2; }, "both objects"));
  // The test does not rely on which object is reported first. Ids are given out in the order of
  // the reports, so if the sensor is seen[0], it has 10 and the item 11.
  const int item = std::string (seen[0]) == "/org/example/Tree/item" ? 10 : 11;
  const int sensor = item == 10 ? 11 : 10;
  EXPECT_THAT (tree.interfaces (sensor), testing::ElementsAre (kSensor, kOther));

  auto described = tree.interface (item, kItem).call<std::string> ("Describe", "one");
  ASSERT_TRUE (described) << described.error ().message ();
  EXPECT_EQ (*described, "item one");
  std::vector<std::string> replies;
  // A failed reply puts its message into the same vector, so the wait still ends and the
  // comparison with "42" prints the reason.
  auto started = tree.interface (sensor, kSensor)
                     .call_async ("Read", [&replies] (halvix::Result<std::uint32_t> level) {
                       replies.push_back (level ? std::to_string (*level)
                                                : level.error ().message ());
                     });
  // Success here means only that the call was started; the reply arrives while wait_until () runs
  // the main loop.
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return replies.size () == 1; }, "the sensor's reply"));
  EXPECT_EQ (replies[0], "42");
  auto level = tree.interface (sensor, kSensor).get<std::uint32_t> ("Level");
  ASSERT_TRUE (level) << level.error ().message ();
  EXPECT_EQ (*level, 3u);

  /* An interface that joins an object later is called like the others. */
  Error error;
  // The object is known already, so this must arrive as joined for the same id and not as a second
  // added; nullptr gives the interface no properties.
  ASSERT_TRUE (halvix_test_mock_add_managed_interface (mock_, "/org/example/Tree/item", kOther,
                                                       nullptr, error)) << error;
  ASSERT_TRUE (wait_until ([&] { return seen.size () == 3; }, "Other joined the item"));
  add_method ("/org/example/Tree/item", kOther, "Ping", "", "s", "ret = 'pong'");
  auto pong = tree.interface (item, kOther).call<std::string> ("Ping");
  ASSERT_TRUE (pong) << pong.error ().message ();
  EXPECT_EQ (*pong, "pong");
  ASSERT_TRUE (halvix_test_mock_remove_managed_interface (mock_, "/org/example/Tree/item", kOther,
                                                          error)) << error;
  ASSERT_TRUE (wait_until ([&] { return seen.size () == 4; }, "Other left the item"));
  // Skips the first two entries, the object paths, whose order is open.
  EXPECT_THAT (std::vector<std::string> (seen.begin () + 2, seen.end ()),
               testing::ElementsAre ("+ /org/example/Tree/item org.example.Other",
                                     "- /org/example/Tree/item org.example.Other"));
  // The item itself is still followed; only the interface is gone, and present () reflects that at
  // once.
  EXPECT_FALSE (tree.interface (item, kOther).present ());
}

/* Each way of using an interface the object lacks gives the library's
 * refusal, which names the interface, the object and what it has; none
 * sends anything or takes a route slot. */
TEST_P (FollowEveryInterface, AnInterfaceTheObjectLacksIsRefusedByName)
{
  add_object ("/org/example/Tree/item", "{'org.example.Item': {'Name': <'lamp'>}}");
  // The single slot is the measure: if one of the four refused uses below kept it, the on_signal
  // () at the end of the test could not succeed.
  halvix::DbusPlugin<1> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  int added_count = 0;
  const auto added = [&added_count] (const halvix::TreeObject &) { added_count++; };
  // Generic, so that one lambda can stand in for removed, which gets a TreeObject, and for joined
  // and left, which get a TreeInterface.
  const auto none = [] (const auto &) {};
  halvix::ObjectTree tree;
  ASSERT_TRUE (tree.follow_full (plugin, kManager, kItem, 10, 2, added, none, none, none));
  ASSERT_TRUE (wait_until ([&] { return added_count == 1; }, "the item"));
  const halvix::ObjectInterface sensor = tree.interface (10, kSensor);
  bool ran = false;
  // The four uses run while this array is initialised, in the order written; the loop afterwards
  // only looks at their results.
  const struct {
    const char          *what;
    halvix::Result<void> result;
  } cases[] = {
      {"call", sensor.call<> ("Read")},
      {"call_async", [&] () -> halvix::Result<void> {
         // call_async () returns a handle on success, unlike the others, so the lambda reduces its
         // result to success or the error to fit the table.
         auto handle = sensor.call_async ("Read", [&ran] (halvix::Result<void>) { ran = true; });
         if (handle)
           return {};
         return handle.take_error ();
       }()},
      {"on_signal", sensor.on_signal ("Pulse", [&ran] () { ran = true; })},
      {"on_property_changed", sensor.on_property_changed ("Level", [&ran] (std::uint32_t) {
         ran = true;
       })},
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      // Fatal, since the checks below read error (), which needs a failed result.
      ASSERT_FALSE (c.result);
      EXPECT_TRUE (c.result.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
      EXPECT_STREQ (c.result.error ().message (),
                    "The object at /org/example/Tree/item (id 10) has no interface "
                    "org.example.Sensor; it has: org.example.Item");
    }
  EXPECT_FALSE (sensor.present ());
  EXPECT_TRUE (tree.interface (10, kItem).present ());
  /* The one slot is still free. */
  EXPECT_TRUE (tree.interface (10, kItem).on_signal ("Pulse", [] () {}));
  // A refused call could still run its callback later from the main loop; ran is checked only
  // after that had its chance.
  drain ();
  EXPECT_FALSE (ran);
}

/* Objects with a second interface come and go one at a time on a range
 * of 2 ids and a table of 2 routes, each object's signal and property
 * routes on that interface added in added: each signal and change reaches
 * only the routes of the object that sent it, whoever had its id before,
 * and the table never fills. */
TEST_P (FollowEveryInterface, RoutesOnASecondInterfaceEndWithTheirObject)
{
  // Each object needs both slots, one for its signal and one for its property, so a single route
  // left behind by object 0 would already make object 1 fail.
  halvix::DbusPlugin<2> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  struct Seen {
    int                      objects = 0;
    std::vector<std::string> heard, errors;
  } seen;
  const auto added = [&seen] (const halvix::TreeObject &object) {
    // Numbers the objects by arrival, from 0. Ids repeat over the five rounds but n does not, and
    // each handler keeps its own copy, so a stale route would betray itself by its number.
    const int n = seen.objects++;
    const halvix::ObjectInterface other = object.interface (kOther);
    const halvix::Result<void> results[] = {
        other.on_signal ("Pulse",
                         [&seen, n] (std::uint32_t pulse) {
                           seen.heard.push_back ("object " + std::to_string (n) + " pulse " +
                                                 std::to_string (pulse));
                         }),
        other.on_property_changed ("Level", [&seen, n] (std::uint32_t level) {
          seen.heard.push_back ("object " + std::to_string (n) + " level " +
                                std::to_string (level));
        })};
    for (const auto &result : results)
      if (!result)
        seen.errors.push_back (result.error ().message ());
  };
  const auto none = [] (const auto &) {};
  halvix::ObjectTree tree;
  ASSERT_TRUE (tree.follow_full (plugin, kManager, kItem, 10, 2, added, none, none, none));
  Error error;
  for (int n = 0; n < 5; n++)
    {
      const std::string path = std::string (kManager) + "/d" + std::to_string (n);
      // Item makes the object match the follow and Other carries the routes under test.
      add_object (path.c_str (),
                  "{'org.example.Item': @a{sv} {}, 'org.example.Other': {'Level': <@u 0>}}");
      ASSERT_TRUE (wait_until ([&] { return seen.objects == n + 1; }, "the device added"));
      drain ();
      ASSERT_TRUE (halvix_test_mock_emit_signal (mock_, path.c_str (), kOther, "Pulse",
                                                 g_variant_new ("(u)", n), error)) << error;
      // For n = 0 this sets Level to the 0 it was added with, and the property handler is still
      // expected to run.
      ASSERT_TRUE (halvix_test_mock_set_properties (
          mock_, path.c_str (), kOther, g_variant_new_parsed ("{'Level': <%u>}", n), error))
          << error;
      // Each object adds two lines, so after object 2 there must be exactly 6.
      ASSERT_TRUE (wait_until ([&] { return seen.heard.size () == 2u * (n + 1); },
                               "the device's pulse and level"));
      ASSERT_TRUE (halvix_test_mock_remove_managed_object (mock_, path.c_str (), error)) << error;
      drain ();
    }
  drain ();
  EXPECT_THAT (seen.errors, testing::IsEmpty ());
  // The whole log is compared, order included: pulse before level for each object, as in "object 1
  // pulse 1", "object 1 level 1".
  std::vector<std::string> expected;
  for (int n = 0; n < 5; n++)
    for (const char *what : {" pulse ", " level "})
      expected.push_back ("object " + std::to_string (n) + what + std::to_string (n));
  EXPECT_EQ (seen.heard, expected);
}

/* The cache answers reads with no round trip, of the type asked; a
 * property route gets each new value typed, and the cache has it then. */
TEST_P (FollowEveryInterface, CachedReadsMakeNoRoundTripAndPropertyRoutesGetTypedValues)
{
  constexpr char kPath[] = "/org/example/Tree/sensor";
  add_object (kPath, "{'org.example.Sensor': {'Level': <@u 3>, 'Unit': <'lux'>}}");
  halvix::DbusPlugin<2> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  int objects = 0;
  const auto added = [&objects] (const halvix::TreeObject &) { objects++; };
  const auto none = [] (const auto &) {};
  halvix::ObjectTree tree;
  // Follows the sensor interface, although the plugin's own watch names Item; the two need not
  // agree.
  ASSERT_TRUE (tree.follow_full (plugin, kManager, kSensor, 10, 2, added, none, none, none));
  ASSERT_TRUE (wait_until ([&] { return objects == 1; }, "the sensor"));
  const halvix::ObjectInterface sensor = tree.interface (10, kSensor);
  // Counted only once the object is there, so that reads made while setting up do not matter.
  const int before = reads (kPath);

  auto level = sensor.cached<std::uint32_t> ("Level");
  ASSERT_TRUE (level) << level.error ().message ();
  EXPECT_EQ (*level, 3u);
  auto unit = sensor.get<std::string> ("Unit");  /* from the cache too */
  ASSERT_TRUE (unit) << unit.error ().message ();
  EXPECT_EQ (*unit, "lux");
  // Asking for a Variant fits a property of any type, here a string.
  auto any = sensor.cached<halvix::Variant> ("Unit");
  ASSERT_TRUE (any);
  EXPECT_STREQ (g_variant_get_string (any->get (), nullptr), "lux");
  // Level is cached as a "u", so reading it as a string gives INVALID_DATA and no conversion; a
  // property that is not there gives NOT_FOUND, as the end of the test shows.
  auto wrong = sensor.cached<std::string> ("Level");
  EXPECT_TRUE (wrong.error ().matches (G_IO_ERROR, G_IO_ERROR_INVALID_DATA))
      << wrong.error ().message ();

  std::vector<std::uint32_t> levels;
  // The handler reads through this pointer, so sensor has to stay in scope for as long as the main
  // loop may run the handler.
  const halvix::ObjectInterface *view = &sensor;
  ASSERT_TRUE (sensor.on_property_changed ("Level", [&levels, view] (std::uint32_t value) {
    // Each change logs a pair: the value handed over, then what the cache says at that moment. If
    // the cache were updated only after the handler, the pair would be 8, 3; a failed read would
    // show as 0.
    levels.push_back (value);
    levels.push_back (view->cached<std::uint32_t> ("Level").value_or (0u));
  }));
  Error error;
  ASSERT_TRUE (halvix_test_mock_set_properties (mock_, kPath, kSensor,
                                                g_variant_new_parsed ("{'Level': <@u 8>}"), error))
      << error;
  ASSERT_TRUE (wait_until ([&] { return levels.size () == 2; }, "the new level"));
  EXPECT_THAT (levels, testing::ElementsAre (8u, 8u)) << "the value, and the cache then";
  EXPECT_EQ (*sensor.cached<std::uint32_t> ("Level"), 8u);
  // Covers all of the above, the new value included: it came with the change signal and was not
  // fetched.
  EXPECT_EQ (reads (kPath), before) << "no Get or GetAll";

  auto missing = sensor.cached<std::uint32_t> ("Missing");
  EXPECT_TRUE (missing.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
}

// Four tests in two modes make eight runs.
INSTANTIATE_TEST_SUITE_P (BothModes, FollowEveryInterface, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &param) {
                            return param.param ? "Lean" : "Default";
                          });

}  // namespace every_interface

}  // namespace
