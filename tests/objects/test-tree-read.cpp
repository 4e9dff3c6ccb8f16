/* The first read of a tree has no timeout of its own: a service that
 * answers after GDBus's default 25 s is still followed, and a read in
 * flight ends only with its reply, the owner's vanishing or the plugin.
 *
 * The process's monotonic clock, which GLib's timeouts run on, is moved
 * ahead here while a reply is held: a timeout on the read would fire at
 * once, so the test need not wait for it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "follow-fixture.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> clock_ahead_seconds{0};

}  // namespace

/* Every caller in the process (GLib's g_get_monotonic_time() among them)
 * finds this one before the C library's. */
extern "C" int
clock_gettime (clockid_t clock, struct timespec *time) noexcept
{
  const long result = syscall (SYS_clock_gettime, clock, time);
  if (result == 0 && clock == CLOCK_MONOTONIC)
    time->tv_sec += clock_ahead_seconds.load ();
  return static_cast<int> (result);
}

namespace halvix::test {
namespace {

using testing::ElementsAre;

/* Past GDBus's default timeout for a call (25 s) and then some. */
constexpr long kPastTheDefaultTimeout = 60;

/* The clock only ever moves ahead: a timeout attached meanwhile must not
 * come late. */
class TreeRead : public FollowTest {
 protected:
  void hold ()
  {
    testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_hold_managed_objects (mock_, error)) << error;
  }
  /* Answers the one read held. */
  bool release ()
  {
    testkit::Error error;
    EXPECT_EQ (halvix_test_mock_held_managed_objects (mock_, error), 1) << error;
    const bool ok = halvix_test_mock_release_managed_objects (mock_, error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }
  /* What any timeout due meanwhile runs, at once. */
  void let_time_pass ()
  {
    const gint64 before = g_get_monotonic_time ();
    clock_ahead_seconds += kPastTheDefaultTimeout;
    ASSERT_GE (g_get_monotonic_time () - before, kPastTheDefaultTimeout * G_USEC_PER_SEC)
        << "the clock did not move: GLib does not read it through clock_gettime()";
    drain ();
  }
};

TEST_F (TreeRead, AReplyAfterTheDefaultTimeoutIsFollowed)
{
  ASSERT_TRUE (add (1));
  hold ();
  follow ();
  ASSERT_TRUE (wait_held (1));
  ASSERT_TRUE (add (2));  /* kept for the reply meanwhile */
  let_time_pass ();
  EXPECT_THAT (log, ElementsAre ("up")) << "nothing before the reply";
  ASSERT_TRUE (release ());
  ASSERT_TRUE (wait_log (3));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up",
                                 "+100 " + item (1) + " {'org.example.Item': {'Name': <'item1'>}}",
                                 "+101 " + item (2) + " {'org.example.Item': {'Name': <'item2'>}}"));
}

/* A held read is cancelled by the plugin's end and by the vanishing,
 * without a report or a warning (the log guard fails on one), and the
 * next appearance reads again. */
TEST_F (TreeRead, EndsWithThePluginOrTheVanishingAlone)
{
  ASSERT_TRUE (add (1));
  hold ();
  follow ();
  ASSERT_TRUE (wait_held (1));
  halvix_plugin_dbus_destroy (plugin_);
  plugin_ = nullptr;
  ASSERT_TRUE (release ());  /* to a call that ended */
  drain ();
  EXPECT_THAT (log, ElementsAre ("up"));

  log.clear ();
  hold ();
  follow ();
  ASSERT_TRUE (wait_held (1));
  let_time_pass ();
  halvix_test_mock_kill (mock_);
  ASSERT_TRUE (wait_log (2));
  drain ();
  EXPECT_THAT (log, ElementsAre ("up", "down"));

  testkit::Error error;
  ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;  /* answers at once again */
  ASSERT_TRUE (add (3));
  ASSERT_TRUE (wait_log (4));
  EXPECT_THAT (log, ElementsAre ("up", "down", "up",
                                 "+100 " + item (3) +
                                     " {'org.example.Item': {'Name': <'item3'>}}"));
}

}  // namespace
}  // namespace halvix::test
