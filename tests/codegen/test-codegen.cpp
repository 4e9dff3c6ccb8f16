/* A plugin on generated code (thermostat.xml) against the mock generated
 * from the same XML: typed routes, calls and properties end to end, and
 * the mock's typed helpers; then generated proxies bound to the objects
 * of a followed tree, of two kinds.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "org.example.OddNames.hpp"
#include "org.example.Thermostat-mock.hpp"

#include <halvix-testkit.hpp>

#include <gmock/gmock.h>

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

// Filled in by the route handlers while the main context runs, and read by the tests once a wait
// has returned. Strings are stored as copies, so no expectation depends on memory that belonged to
// a signal.
struct Seen {
  int                      overheated = 0;
  double                   celsius = 0;
  std::string              sensor;
  std::vector<std::string> lost;
  int                      target_changes = 0;
  double                   target = 0;
  int                      ups = 0;
};

// Joins a mock whose Target starts at 20.5 with a plugin that is not watching yet. Each test first
// adds the routes it needs, then calls watch_and_wait, and only then makes the mock emit or reply.
class Generated : public halvix::testkit::Test {
 protected:
  void SetUp () override
  {
    // The base set-up runs first, since the mock and the plugin below are built on what the base
    // class provides.
    halvix::testkit::Test::SetUp ();
    mock_ = start_generated<thermostat::Mock> (R"({"Target": 20.5})");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use mock_
    // without checking it again.
    ASSERT_NE (mock_, nullptr);
    plugin_ = std::make_unique<halvix::DbusPlugin<>> (producer_ref ());
    plugin_->on_service_up ([this] { seen_.ups++; });
  }
  // The handlers hold references into seen_. Members are destroyed in reverse order, which would
  // end seen_ before plugin_, so the plugin is dropped here while seen_ is still alive.
  void TearDown () override { plugin_.reset (); }

  /* Routes must be in place before the watch, as a plugin does it. */
  bool watch_and_wait ()
  {
    if (!proxy ().watch (thermostat::Mock::bus_name, thermostat::Mock::object_path))
      return false;
    // A successful watch is only the registration. Calls make sense once the service is up, which
    // the handler set in SetUp counts in ups.
    return wait_until ([this] { return seen_.ups > 0; }, "the thermostat to appear");
  }
  // Built anew for each use. The tests route through one temporary and call through another, so
  // what ties them together is the plugin and the id 1, not the proxy object.
  thermostat::Proxy proxy () { return thermostat::Proxy (*plugin_, 1); }

  thermostat::Mock                     *mock_ = nullptr;
  std::unique_ptr<halvix::DbusPlugin<>> plugin_;
  Seen                                  seen_;
};

TEST_F (Generated, SignalsAndPropertyChangesReachTypedRoutes)
{
  Seen &seen = seen_;
  // The parameter types follow the signal's signature (ds): a double, then a string. The string is
  // copied into seen.sensor before the handler returns.
  ASSERT_TRUE (proxy ().on_overheated ([&seen] (double celsius, const char *sensor) {
    seen.overheated++;
    seen.celsius = celsius;
    seen.sensor = sensor;
  }));
  ASSERT_TRUE (proxy ().on_sensors_lost ([&seen] (halvix::StrvView sensors) {
    // The view is copied element by element into owned strings, because it is read long after the
    // handler has ended.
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
  // Waiting for the last of the three emissions is enough: D-Bus keeps the order of messages from
  // one sender, so both signals have been handled by the time the property change arrives.
  // Emitting the target first would make the expectations below racy.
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
  // Comparing doubles exactly is sound here: 20.5 has an exact binary form, and D-Bus carries a
  // double as its eight bytes.
  EXPECT_EQ (*target, 20.5);
  ASSERT_TRUE (proxy ().set_target (18.0));
  // A failed read falls back to 0.0, which differs from 18.0, so the one line checks both the
  // success and the value.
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
  // The reply is a Python expression run in the mock. It puts the argument back under 'flags', so
  // reading 7 below shows that the input went through. dbus.UInt32 fixes the type inside the
  // variant; a bare Python int would not travel as the unsigned type that the test asks for.
  ASSERT_TRUE (halvix_test_mock_add_method (mock_->get (), nullptr, thermostat::interface_name,
                                            thermostat::methods::describe, "u", "sa{sv}",
                                            "ret = ('dial', {'flags': dbus.UInt32(args[0])})",
                                            error))
      << error;
  // The parentheses matter: "(dd)" is one out argument that is a structure, while "dd" would be
  // two separate out arguments.
  ASSERT_TRUE (halvix_test_mock_add_method (mock_->get (), nullptr, thermostat::interface_name,
                                            thermostat::methods::get_limits, "", "(dd)",
                                            "ret = (5.0, 30.0)", error))
      << error;

  // Several out arguments: a tuple.
  auto described = proxy ().call_describe_sync (7);
  ASSERT_TRUE (described) << described.error ().message ();
  EXPECT_EQ (std::get<0> (*described), "dial");
  // Neither way of failing can pass as 7: a missing key makes at () throw, and a variant of
  // another type gives the fallback 0.
  EXPECT_EQ (std::get<1> (*described).at ("flags").as<std::uint32_t> ().value_or (0), 7u);

  // One out argument that is a structure: the structure itself, both ways.
  auto limits = proxy ().call_get_limits_sync ();
  ASSERT_TRUE (limits) << limits.error ().message ();
  EXPECT_EQ (*limits, std::make_tuple (5.0, 30.0));
  std::tuple<double, double> async_limits{};
  bool done = false;
  // The handler writes to locals by reference, so the test must not leave this scope before the
  // reply; the wait below sees to that. done is set on an error too, which ends the wait at once
  // and leaves the zeros for the comparison to reject.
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
  // Two different questions: the result converts to true when the call succeeded, and the
  // dereferenced value is the bool that the mock replied, false by default.
  ASSERT_TRUE (accepted) << accepted.error ().message ();
  EXPECT_FALSE (*accepted);
  EXPECT_TRUE (proxy ().call_reset_sync ());
  // The synchronous call has already returned, so the mock has handled Reset and its call log can
  // be read without waiting.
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
  // Only a reference: the descriptor still belongs to the tuple inside defaulted, which has to
  // outlive every use of null_fd.
  const halvix::UnixFd &null_fd = std::get<1> (*defaulted);
  ASSERT_TRUE (null_fd);
  char byte = 0;
  // Zero means end of file. A descriptor that was closed or invalid would give -1 instead, so this
  // also shows that it is open.
  EXPECT_EQ (read (null_fd.get (), &byte, 1), 0);

  // The body takes the descriptor out of its argument, reads up to 64 bytes and replies with their
  // count and the read end of a new pipe holding "own:" plus the data. The write end is closed
  // first, so that a reader meets the end after the data. The read end may be closed last because
  // dbus.types.UnixFd holds a duplicate of its own.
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
  // The seven bytes stay in the pipe's buffer after the write end is closed, ready for the mock to
  // read through the other end.
  close (ends[1]);

  auto swapped = proxy ().call_swap_log_sync (sent);
  ASSERT_TRUE (swapped) << swapped.error ().message ();
  // The mock counted what it read, so 7 is the length of "celsius" and shows that the descriptor
  // arrived usable.
  EXPECT_EQ (std::get<0> (*swapped), 7u);
  EXPECT_TRUE (sent) << "the caller keeps its descriptor";
  char buffer[32] = {};
  // The descriptor is moved out of the reply, so own alone is responsible for it from here on.
  halvix::UnixFd own = std::move (std::get<1> (*swapped));
  ASSERT_TRUE (own);
  // Four bytes of "own:" and seven of "celsius" make 11. The read leaves one byte of the zeroed
  // buffer untouched, so the text is always terminated for the comparison below.
  EXPECT_EQ (read (own.get (), buffer, sizeof buffer - 1), 11);
  EXPECT_STREQ (buffer, "own:celsius");

  /* The same through the asynchronous call: the reply's descriptor is the handler's. */
  ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);
  sent.reset (ends[0]);
  ASSERT_EQ (write (ends[1], "dial", 4), 4);
  close (ends[1]);
  halvix::UnixFd async_own;
  bool done = false;
  // The handler takes the reply by value, which lets it move the descriptor out into async_own;
  // otherwise it would go away with the reply when the handler returns.
  auto started = proxy ().call_swap_log_async (
      sent, [&] (halvix::Result<std::tuple<std::uint64_t, halvix::UnixFd>> reply) {
        if (reply)
          async_own = std::move (std::get<1> (*reply));
        done = true;
      });
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return done; }, "the asynchronous SwapLog"));
  ASSERT_TRUE (async_own);
  // The new text is shorter than the old one. Without clearing, the 8 bytes of "own:dial" would be
  // followed by the rest of "own:celsius" and compare as "own:dialius".
  std::fill (std::begin (buffer), std::end (buffer), '\0');
  EXPECT_EQ (read (async_own.get (), buffer, sizeof buffer - 1), 8);
  EXPECT_STREQ (buffer, "own:dial");
}

/* ---- Proxies bound to followed objects --------------------------------------------- */

namespace odd = org::example::odd_names;

// Serves both as the bus name and as the interface name that the plugin watches on the root
// object.
constexpr char kHome[] = "org.example.Home";
constexpr char kHomePath[] = "/org/example/Home";
constexpr char kKitchen[] = "/org/example/Home/kitchen";
constexpr char kReader[] = "/org/example/Home/reader";

/* One plugin follows a home's thermostats and readers with every
 * interface, its method interface neither, and uses each object through
 * the generated proxy of its kind. Both proxy modes. */
class BoundProxies : public halvix::testkit::Test, public testing::WithParamInterface<bool> {
 protected:
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new_object_manager (bus (), kHome, kHomePath);
    Error error;
    ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
    // The text is a dictionary from interface name to that interface's properties. The interfaces
    // named here are what later tells the kitchen and the reader apart.
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        mock_, kKitchen,
        g_variant_new_parsed ("{'org.example.Thermostat': {'Target': <20.5>, 'Sensors': <['oven']>}}"),
        error)) << error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        mock_, kReader, g_variant_new_parsed ("{'org.example.OddNames': {'class': <'reader'>}}"),
        error)) << error;
    ASSERT_TRUE (halvix_test_mock_add_method (mock_, kKitchen, thermostat::interface_name,
                                              thermostat::methods::get_limits, "", "(dd)",
                                              "ret = (5.0, 30.0)", error)) << error;
    // The trailing underscore in delete_ avoids the C++ keyword. The reply is Python's string
    // repetition: "ab" and 2 give "abab".
    ASSERT_TRUE (halvix_test_mock_add_method (mock_, kReader, odd::interface_name,
                                              odd::methods::delete_, "ssu", "s",
                                              "ret = args[1] * args[2]", error)) << error;
  }
  // The plugin and the tree are locals of the test body, so they are gone before this destructor
  // frees the mock they talk to.
  ~BoundProxies () override { halvix_test_mock_free (mock_); }

  // Adds up both ways of reading properties over the bus, so a cached read is proved by the sum
  // staying the same.
  int reads (const char *path)
  {
    Error error;
    return halvix_test_mock_count_calls (mock_, path, "Get", error) +
           halvix_test_mock_count_calls (mock_, path, "GetAll", error);
  }

  HalvixTestMock *mock_ = nullptr;
};

TEST_P (BoundProxies, CallReadAndRouteOnEachObjectsOwnInterface)
{
  halvix::DbusPlugin<4> plugin (producer_ref ());
  ASSERT_TRUE (plugin.set_lean (GetParam ()));
  ASSERT_TRUE (plugin.watch (1, kHome, kHomePath, kHome));
  // Zero stands for an object that has not appeared yet; the wait below ends when both ids have
  // been set.
  struct Objects {
    int                      kitchen = 0, reader = 0;
    std::vector<std::string> heard, errors;
  } seen;
  const auto added = [&seen] (const halvix::TreeObject &object) {
    // The tree follows only two kinds, so an object without the thermostat interface is taken for
    // the reader, which needs no routes.
    if (object.properties (thermostat::interface_name).get () == nullptr)
      {
        seen.reader = object.id;
        return;
      }
    seen.kitchen = object.id;
    const auto room = thermostat::Proxy::on_object (object);
    // Failures are collected rather than asserted: a fatal assertion would only leave this lambda
    // and let the test go on. The list is checked at the end of the phase.
    const halvix::Result<void> routes[] = {
        room.on_overheated ([&seen] (double celsius, const char *sensor) {
          // Going through int keeps the text short: 81.0 becomes "81", where std::to_string of the
          // double would give "81.000000".
          seen.heard.push_back ("overheated " + std::to_string (static_cast<int> (celsius)) +
                                " " + sensor);
        }),
        room.on_target_changed ([&seen] (double target) {
          seen.heard.push_back ("target " + std::to_string (static_cast<int> (target)));
        })};
    for (const auto &route : routes)
      if (!route)
        seen.errors.push_back (route.error ().message ());
  };
  // A generic lambda, so that one object can serve as three callbacks with different parameter
  // types.
  const auto none = [] (const auto &) {};
  // The null pointer at the end closes the list of interfaces, which is passed without a length.
  const char *const kinds[] = {thermostat::interface_name, odd::interface_name, nullptr};
  // Declared after the plugin, so it is destroyed before the plugin it follows objects through.
  halvix::ObjectTree tree;
  ASSERT_TRUE (tree.follow_full (plugin, kHomePath, kinds, 10, 4, added, none, none, none));
  ASSERT_TRUE (wait_until ([&] { return seen.kitchen != 0 && seen.reader != 0; }, "both"));
  drain ();
  const auto room = thermostat::Proxy::on_object (plugin, seen.kitchen);
  const auto reader = odd::Proxy::on_object (plugin, seen.reader);
  EXPECT_TRUE (room.bound_to_object ());
  EXPECT_FALSE (thermostat::Proxy (plugin, 1).bound_to_object ());

  /* Calls, on each object's own interface. */
  auto limits = room.call_get_limits_sync ();
  ASSERT_TRUE (limits) << limits.error ().message ();
  EXPECT_EQ (*limits, std::make_tuple (5.0, 30.0));
  std::vector<std::string> replies;
  // An error's message is stored like a reply, so the wait ends either way and the comparison
  // below shows what went wrong.
  auto started = reader.call_delete_async (
      "shape", "ab", 2u, [&replies] (halvix::Result<std::string> reply) {
        replies.push_back (reply ? *reply : std::string (reply.error ().message ()));
      });
  ASSERT_TRUE (started) << started.error ().message ();
  ASSERT_TRUE (wait_until ([&] { return replies.size () == 1; }, "the reader's reply"));
  EXPECT_EQ (replies[0], "abab");

  /* Reads from the tree's cache, routes on the object's interface. */
  const int before = reads (kKitchen);
  EXPECT_EQ (room.get_target ().value_or (0.0), 20.5);
  EXPECT_EQ (room.get_sensors ().value_or (std::vector<std::string>{}),
             (std::vector<std::string>{"oven"}));
  EXPECT_EQ (reader.get_class ().value_or (""), "reader");
  const thermostat::MockObject kitchen (mock_, kKitchen);
  Error error;
  ASSERT_TRUE (kitchen.emit_overheated (81.0, "cpu", error)) << error;
  ASSERT_TRUE (kitchen.set_target (23.0, error)) << error;
  ASSERT_TRUE (wait_until ([&] { return seen.heard.size () == 2; }, "the kitchen's news"));
  // The order is checked too: the signal was emitted before the property was set.
  EXPECT_THAT (seen.heard, testing::ElementsAre ("overheated 81 cpu", "target 23"));
  EXPECT_EQ (room.get_target ().value_or (0.0), 23.0);
  EXPECT_EQ (reads (kKitchen), before) << "no Get or GetAll";
  EXPECT_THAT (seen.errors, testing::IsEmpty ());

  /* A write goes through the standard property interface. */
  EXPECT_TRUE (room.set_target (19.0));
  // The write's success does not mean that the cache already holds 19, so the read is repeated
  // until it does.
  ASSERT_TRUE (wait_until ([&] { return room.get_target ().value_or (0.0) == 19.0; },
                           "the written target in the cache"));

  /* A proxy of the other kind on an object is refused, naming it; a
   * method that passes descriptors is refused on a bound proxy. */
  auto wrong = thermostat::Proxy::on_object (plugin, seen.reader).call_reset_sync ();
  // The wrong binding shows up in the call's result: on_object itself returns a proxy, and the
  // error comes back from the first use.
  ASSERT_FALSE (wrong);
  EXPECT_TRUE (wrong.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
  EXPECT_THAT (wrong.error ().message (),
               testing::HasSubstr ("has no interface org.example.Thermostat; it has: "
                                   "org.example.OddNames"));
  auto swapped = room.call_swap_log_sync (halvix::UnixFd (open ("/dev/null", O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE (swapped.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
      << swapped.error ().message ();
}

// Runs each BoundProxies test twice, with false and true, which the names below turn into the
// suffixes Default and Lean.
INSTANTIATE_TEST_SUITE_P (BothModes, BoundProxies, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &param) {
                            return param.param ? "Lean" : "Default";
                          });

}  // namespace
