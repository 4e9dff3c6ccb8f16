/* A plugin on generated code (thermostat.xml) against the mock generated
 * from the same XML: typed routes, calls and properties end to end, and
 * the mock's typed helpers.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "org.example.Thermostat-mock.hpp"

#include <halvix-testkit.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace thermostat = org::example::thermostat;
using halvix::testkit::Error;

struct Seen {
  int                      overheated = 0;
  double                   celsius = 0;
  std::string              sensor;
  std::vector<std::string> lost;
  int                      target_changes = 0;
  double                   target = 0;
  int                      ups = 0;
};

class Generated : public halvix::testkit::Test {
 protected:
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock_ = start_generated<thermostat::Mock> (R"({"Target": 20.5})");
    ASSERT_NE (mock_, nullptr);
    plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
    plugin_->on_service_up ([this] { seen_.ups++; });
  }
  void TearDown () override { plugin_.reset (); }

  /* Routes must be in place before the watch, as a plugin does it. */
  bool watch_and_wait ()
  {
    if (!proxy ().watch (thermostat::Mock::bus_name, thermostat::Mock::object_path))
      return false;
    return wait_until ([this] { return seen_.ups > 0; }, "the thermostat to appear");
  }
  thermostat::Proxy proxy () { return thermostat::Proxy (*plugin_, 1); }

  thermostat::Mock                     *mock_ = nullptr;
  std::unique_ptr<halvix::DbusPlugin<>> plugin_;
  Seen                                  seen_;
};

TEST_F (Generated, SignalsAndPropertyChangesReachTypedRoutes)
{
  Seen &seen = seen_;
  ASSERT_TRUE (proxy ().on_overheated ([&seen] (double celsius, const char *sensor) {
    seen.overheated++;
    seen.celsius = celsius;
    seen.sensor = sensor;
  }));
  ASSERT_TRUE (proxy ().on_sensors_lost ([&seen] (halvix::StrvView sensors) {
    seen.lost.assign (sensors.begin (), sensors.end ());
  }));
  ASSERT_TRUE (proxy ().on_target_changed ([&seen] (double target) {
    seen.target_changes++;
    seen.target = target;
  }));
  ASSERT_TRUE (watch_and_wait ());

  Error error;
  ASSERT_TRUE (mock_->emit_overheated (81.5, "cpu", error)) << error;
  ASSERT_TRUE (mock_->emit_sensors_lost ({"hall", "attic"}, error)) << error;
  ASSERT_TRUE (mock_->set_target (23.0, error)) << error;
  ASSERT_TRUE (wait_until ([&] { return seen.target_changes == 1; }, "the target change"));
  EXPECT_EQ (seen.overheated, 1);
  EXPECT_EQ (seen.celsius, 81.5);
  EXPECT_EQ (seen.sensor, "cpu");
  EXPECT_EQ (seen.lost, (std::vector<std::string>{"hall", "attic"}));
  EXPECT_EQ (seen.target, 23.0);
  EXPECT_EQ (plugin_->mismatches (), 0u);
}

TEST_F (Generated, PropertiesReadAndWriteTyped)
{
  ASSERT_TRUE (watch_and_wait ());
  // The template's parameters set the first value.
  auto target = proxy ().get_target ();
  ASSERT_TRUE (target) << target.error ().message ();
  EXPECT_EQ (*target, 20.5);
  ASSERT_TRUE (proxy ().set_target (18.0));
  EXPECT_EQ (proxy ().get_target ().value_or (0.0), 18.0);

  Error error;
  ASSERT_TRUE (mock_->set_sensors ({"hall"}, error)) << error;
  auto sensors = proxy ().get_sensors ();
  ASSERT_TRUE (sensors) << sensors.error ().message ();
  EXPECT_EQ (*sensors, (std::vector<std::string>{"hall"}));
}

TEST_F (Generated, CallsAreTypedByTheXml)
{
  ASSERT_TRUE (watch_and_wait ());
  Error error;
  ASSERT_TRUE (halvix_test_mock_add_method (mock_->get (), nullptr, thermostat::interface_name,
                                            thermostat::methods::describe, "u", "sa{sv}",
                                            "ret = ('dial', {'flags': dbus.UInt32(args[0])})",
                                            error))
      << error;
  ASSERT_TRUE (halvix_test_mock_add_method (mock_->get (), nullptr, thermostat::interface_name,
                                            thermostat::methods::get_limits, "", "(dd)",
                                            "ret = (5.0, 30.0)", error))
      << error;

  // Several out arguments: a tuple.
  auto described = proxy ().call_describe_sync (7);
  ASSERT_TRUE (described) << described.error ().message ();
  EXPECT_EQ (std::get<0> (*described), "dial");
  EXPECT_EQ (std::get<1> (*described).at ("flags").as<std::uint32_t> ().value_or (0), 7u);

  // One out argument that is a structure: the structure itself, both ways.
  auto limits = proxy ().call_get_limits_sync ();
  ASSERT_TRUE (limits) << limits.error ().message ();
  EXPECT_EQ (*limits, std::make_tuple (5.0, 30.0));
  std::tuple<double, double> async_limits{};
  bool done = false;
  auto started = proxy ().call_get_limits_async (
      [&async_limits, &done] (halvix::Result<std::tuple<double, double>> reply) {
        if (reply)
          async_limits = *reply;
        done = true;
      });
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return done; }, "the asynchronous GetLimits"));
  EXPECT_EQ (async_limits, std::make_tuple (5.0, 30.0));

  // The generated default reply of the mock, and a call without outs.
  auto accepted = proxy ().call_set_target_sync (21.0);
  ASSERT_TRUE (accepted) << accepted.error ().message ();
  EXPECT_FALSE (*accepted);
  EXPECT_TRUE (proxy ().call_reset_sync ());
  EXPECT_EQ (halvix_test_mock_count_calls (mock_->get (), nullptr, "Reset", error), 1);
}

/* 'h' through the generated proxy: the descriptor sent reaches the mock,
 * which reads it; the one it replies arrives owned. Without a method of
 * the test's, the mock's default reply is an open descriptor too. */
TEST_F (Generated, DescriptorsGoBothWaysThroughTheProxy)
{
  ASSERT_TRUE (watch_and_wait ());
  Error error;
  /* The default: /dev/null, at its end at once. */
  auto defaulted = proxy ().call_swap_log_sync (halvix::UnixFd (open ("/dev/null", O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE (defaulted) << defaulted.error ().message ();
  const halvix::UnixFd &null_fd = std::get<1> (*defaulted);
  ASSERT_TRUE (null_fd);
  char byte = 0;
  EXPECT_EQ (read (null_fd.get (), &byte, 1), 0);

  ASSERT_TRUE (halvix_test_mock_add_method (
      mock_->get (), nullptr, thermostat::interface_name, thermostat::methods::swap_log, "h", "th",
      "data = os.read(args[0].take(), 64)\n"
      "r, w = os.pipe()\n"
      "os.write(w, b'own:' + data)\n"
      "os.close(w)\n"
      "ret = (dbus.UInt64(len(data)), dbus.types.UnixFd(r))\n"
      "os.close(r)\n",
      error))
      << error;
  int ends[2];
  ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);
  halvix::UnixFd sent (ends[0]);
  ASSERT_EQ (write (ends[1], "celsius", 7), 7);
  close (ends[1]);

  auto swapped = proxy ().call_swap_log_sync (sent);
  ASSERT_TRUE (swapped) << swapped.error ().message ();
  EXPECT_EQ (std::get<0> (*swapped), 7u);
  EXPECT_TRUE (sent) << "the caller keeps its descriptor";
  char buffer[32] = {};
  halvix::UnixFd own = std::move (std::get<1> (*swapped));
  ASSERT_TRUE (own);
  EXPECT_EQ (read (own.get (), buffer, sizeof buffer - 1), 11);
  EXPECT_STREQ (buffer, "own:celsius");

  /* The same through the asynchronous call: the reply's descriptor is the handler's. */
  ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);
  sent.reset (ends[0]);
  ASSERT_EQ (write (ends[1], "dial", 4), 4);
  close (ends[1]);
  halvix::UnixFd async_own;
  bool done = false;
  auto started = proxy ().call_swap_log_async (
      sent, [&] (halvix::Result<std::tuple<std::uint64_t, halvix::UnixFd>> reply) {
        if (reply)
          async_own = std::move (std::get<1> (*reply));
        done = true;
      });
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return done; }, "the asynchronous SwapLog"));
  ASSERT_TRUE (async_own);
  std::fill (std::begin (buffer), std::end (buffer), '\0');
  EXPECT_EQ (read (async_own.get (), buffer, sizeof buffer - 1), 8);
  EXPECT_STREQ (buffer, "own:dial");
}

}  // namespace
