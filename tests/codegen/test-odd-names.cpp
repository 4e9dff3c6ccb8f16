/* Names as services write them (odd-names.xml: hyphens, C++ keywords,
 * names that differ only in case, leading digits), generated, compiled and
 * used on the bus against the mock generated from the same file: each C++
 * name reaches the member of exactly its wire name.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "org.example.OddNames-mock.hpp"

#include <halvix-testkit.hpp>

#include <string>

namespace {

namespace odd = org::example::odd_names;
using halvix::testkit::Error;

class OddNames : public halvix::testkit::Test {
 protected:
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock_ = start_generated<odd::Mock> (
        R"({"num-enroll-stages": 5, "2fa-required": true, "class": "reader",)"
        R"( "Mode": "upper", "mode": 7})");
    ASSERT_NE (mock_, nullptr);
    plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
    plugin_->on_service_up ([this] { ups_++; });
  }
  void TearDown () override { plugin_.reset (); }

  bool watch_and_wait ()
  {
    if (!proxy ().watch (odd::Mock::bus_name, odd::Mock::object_path))
      return false;
    return wait_until ([this] { return ups_ > 0; }, "the service to appear");
  }
  odd::Proxy proxy () { return odd::Proxy (*plugin_, 1); }

  odd::Mock                            *mock_ = nullptr;
  std::unique_ptr<halvix::DbusPlugin<>> plugin_;
  int                                   ups_ = 0;
};

TEST_F (OddNames, WireNamesAreKeptExactly)
{
  EXPECT_STREQ (odd::properties::num_enroll_stages, "num-enroll-stages");
  EXPECT_STREQ (odd::properties::n2fa_required, "2fa-required");
  EXPECT_STREQ (odd::properties::class_, "class");
  EXPECT_STREQ (odd::properties::mode, "Mode");
  EXPECT_STREQ (odd::properties::mode_number, "mode");
  EXPECT_STREQ (odd::methods::delete_, "delete");
  EXPECT_STREQ (odd::methods::delete_all, "Delete");
}

TEST_F (OddNames, PropertiesReadWriteAndRouteByTheirWireNames)
{
  int         stages_seen = 0;
  std::string class_seen;
  ASSERT_TRUE (proxy ().on_num_enroll_stages_changed ([&] (std::int32_t v) { stages_seen = v; }));
  ASSERT_TRUE (proxy ().on_class_changed ([&] (const char *v) { class_seen = v; }));
  ASSERT_TRUE (watch_and_wait ());

  // Each getter reads its own property: the two that differ only in case
  // hold values of different types.
  EXPECT_EQ (proxy ().get_num_enroll_stages ().value_or (0), 5);
  EXPECT_TRUE (proxy ().get_2fa_required ().value_or (false));
  EXPECT_EQ (proxy ().get_class ().value_or (""), "reader");
  EXPECT_EQ (proxy ().get_mode ().value_or (""), "upper");
  EXPECT_EQ (proxy ().get_mode_number ().value_or (0), 7u);

  auto written = proxy ().set_disable_printing (true);
  ASSERT_TRUE (written) << written.error ().message ();
  EXPECT_TRUE (proxy ().get_disable_printing ().value_or (false));

  Error error;
  ASSERT_TRUE (mock_->set_num_enroll_stages (3, error)) << error;
  ASSERT_TRUE (mock_->set_class ("sensor", error)) << error;
  ASSERT_TRUE (wait_until ([&] { return stages_seen == 3 && class_seen == "sensor"; },
                           "the changes of num-enroll-stages and class"));
  EXPECT_EQ (plugin_->mismatches (), 0u);
}

TEST_F (OddNames, CallsAndSignalsWithOddArgumentNames)
{
  std::string finger;
  std::uint32_t number = 0;
  ASSERT_TRUE (proxy ().on_finger_added ([&] (const char *finger_name, std::uint32_t int_) {
    finger = finger_name;
    number = int_;
  }));
  ASSERT_TRUE (watch_and_wait ());

  Error error;
  ASSERT_TRUE (halvix_test_mock_add_method (mock_->get (), nullptr, odd::interface_name,
                                            odd::methods::delete_, "ssu", "s",
                                            "ret = '%s/%s/%d' % (args[0], args[1], args[2])",
                                            error))
      << error;
  auto reply = proxy ().call_delete_sync ("round", "left-thumb", 3);
  ASSERT_TRUE (reply) << reply.error ().message ();
  EXPECT_EQ (*reply, "round/left-thumb/3");
  // "Delete" is another method than "delete".
  EXPECT_TRUE (proxy ().call_delete_all_sync ());
  EXPECT_EQ (halvix_test_mock_count_calls (mock_->get (), nullptr, "Delete", error), 1);
  EXPECT_EQ (halvix_test_mock_count_calls (mock_->get (), nullptr, "delete", error), 1);

  ASSERT_TRUE (mock_->emit_finger_added ("right-index", 2, error)) << error;
  ASSERT_TRUE (wait_until ([&] { return !finger.empty (); }, "finger_added"));
  EXPECT_EQ (finger, "right-index");
  EXPECT_EQ (number, 2u);
}

/* The name check takes what services name: a property's name is made of
 * letters, digits, '_' and '-', a method's or a signal's is a member name. */
TEST_F (OddNames, TheNameCheckTakesPropertyNamesAsTheWireDoes)
{
  struct Case {
    HalvixPluginDbusMember kind;
    const char            *name;
    gboolean               taken;
  };
  static const Case kCases[] = {
      {HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, "num-enroll-stages", TRUE},
      {HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, "2fa-required", TRUE},
      {HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, "", FALSE},
      {HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, "Tick.Tock", FALSE},
      {HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL, "finger_added", TRUE},
      {HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL, "finger-added", FALSE},
      {HALVIX_PLUGIN_DBUS_MEMBER_METHOD, "3d", FALSE},
  };
  for (const Case &c : kCases)
    EXPECT_EQ (halvix_plugin_dbus_check_member (plugin_->c (), 1, c.kind, c.name, nullptr), c.taken)
        << c.kind << " " << c.name;
  // A property route takes a hyphenated name; a signal route does not.
  EXPECT_TRUE (plugin_->on_property_changed (1, "num-enroll-stages", [] (std::int32_t) {}));
  EXPECT_FALSE (plugin_->on_signal (1, "finger-added", [] (const char *, std::uint32_t) {}));
}

}  // namespace
