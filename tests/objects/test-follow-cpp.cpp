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

constexpr char kName[] = "org.example.Tree";
constexpr char kManager[] = "/org/example/Tree";
constexpr char kItem[] = "org.example.Item";

using Plugin = halvix::DbusPlugin<4>;

class ObjectTreeTest : public halvix::testkit::Test {
 protected:
  ~ObjectTreeTest () override { halvix_test_mock_free (mock_); }
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new_object_manager (bus (), kName, kManager);
    halvix::testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
  }
  void add (const char *path, const char *name)
  {
    halvix::testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        mock_, path, g_variant_new_parsed ("{%s: {'Name': <%s>}}", kItem, name), error))
        << error;
  }

  HalvixTestMock *mock_ = nullptr;
};

TEST_F (ObjectTreeTest, HandlersSeeEachObjectOnceAndNoneAfterTheTreeStops)
{
  add ("/org/example/Tree/a", "first");
  Plugin plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (true));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  std::vector<std::string> seen;
  {
    halvix::ObjectTree tree;
    const auto added = [&seen] (const halvix::TreeObject &object) {
      const halvix::Variant properties = object.properties (kItem);
      const gchar *name = "?";
      if (properties.get () != nullptr)
        g_variant_lookup (properties.get (), "Name", "&s", &name);
      seen.push_back ("+" + std::to_string (object.id) + " " + object.path + " " + name);
    };
    const auto removed = [&seen] (const halvix::TreeObject &object) {
      seen.push_back ("-" + std::to_string (object.id) + " " + object.path);
    };
    ASSERT_TRUE (tree.follow (plugin, kManager, kItem, 10, 5, added, removed));
    EXPECT_FALSE (tree.follow (plugin, kManager, kItem, 20, 5, added, removed));
    EXPECT_FALSE (plugin.watch (12, kName, "/org/example/x", kItem)) << "the tree's range";
    ASSERT_TRUE (wait_until ([&] { return seen.size () == 1; }, "the tree"));
    add ("/org/example/Tree/b", "second");
    halvix::testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_remove_managed_object (mock_, "/org/example/Tree/a", error))
        << error;
    ASSERT_TRUE (wait_until ([&] { return seen.size () == 3; }, "b added, a removed"));
    EXPECT_THAT (seen, testing::ElementsAre ("+10 /org/example/Tree/a first",
                                             "-10 /org/example/Tree/a",
                                             "+11 /org/example/Tree/b second"));
    add ("/org/example/Tree/c", "third");  /* queued, then the tree ends */
  }
  halvix_test_drain_main_context ();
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
  halvix::DbusPlugin<2> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kName, kManager, kItem));
  struct Seen {
    halvix::DbusPlugin<2>   &plugin;
    std::vector<std::string> heard, errors, present;
  } seen{plugin, {}, {}, {}};
  std::vector<std::string> &heard = seen.heard;
  std::vector<std::string> &present = seen.present;
  halvix::ObjectTree tree;
  const auto added = [&seen] (const halvix::TreeObject &object) {
    seen.present.push_back (object.path);
    auto result = seen.plugin.on_signal (
        object.id, "State", [&seen, id = object.id] (guint32 state) {
          seen.heard.push_back (std::to_string (id) + ":" + std::to_string (state));
        });
    if (!result)
      seen.errors.push_back (result.error ().message ());
  };
  const auto removed = [&] (const halvix::TreeObject &) {};
  ASSERT_TRUE (tree.follow (plugin, kManager, kItem, 10, 2, added, removed));
  halvix::testkit::Error error;
  for (int n = 0; n < 5; n++)
    {
      const std::string path = std::string (kManager) + "/d" + std::to_string (n);
      add (path.c_str (), "device");
      ASSERT_TRUE (wait_until ([&] { return present.size () == static_cast<size_t> (n + 1); },
                               "the device added"));
      drain ();
      ASSERT_TRUE (halvix_test_mock_emit_signal (mock_, path.c_str (), kItem, "State",
                                                 g_variant_new ("(u)", n), error)) << error;
      ASSERT_TRUE (wait_until ([&] { return heard.size () == static_cast<size_t> (n + 1); },
                               "the device's State"));
      ASSERT_TRUE (halvix_test_mock_remove_managed_object (mock_, path.c_str (), error)) << error;
      drain ();
    }
  drain ();
  EXPECT_THAT (seen.errors, testing::IsEmpty ());
  ASSERT_EQ (heard.size (), 5u) << "one handler per signal";
  for (int n = 0; n < 5; n++)
    EXPECT_EQ (heard[n].substr (heard[n].find (':') + 1), std::to_string (n));
}

INSTANTIATE_TEST_SUITE_P (BothModes, RoutesOfFollowedObjects, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &param) {
                            return param.param ? "Lean" : "Default";
                          });

TEST_F (ObjectTreeTest, AStoppedTreeIsNotFollowingAndFollowsAgain)
{
  add ("/org/example/Tree/a", "first");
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
      EXPECT_TRUE (tree.stop ());
      EXPECT_FALSE (tree.following ());
      EXPECT_FALSE (tree.stop ()) << "stopped already";
      auto again = tree.follow (plugin, kManager, kItem, 10, 5, added, removed);
      ASSERT_TRUE (again) << again.error ().message ();
      EXPECT_TRUE (tree.following ());
      ASSERT_TRUE (wait_until ([&] { return seen.size () == 2; }, "the tree read again"));
      EXPECT_THAT (seen, testing::ElementsAre ("+10 /org/example/Tree/a", "+10 /org/example/Tree/a"));
    }
}

}  // namespace
