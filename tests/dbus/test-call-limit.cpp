/* Calls past the bus's limit of calls waiting for a reply on one
 * connection (128 on a default system bus): the bus refuses the excess,
 * and the error a caller of the C++ layer sees names the limit.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <halvix.hpp>

#include <gmock/gmock.h>

#include <optional>
#include <vector>

using namespace halvix::test;
using ::testing::HasSubstr;

HALVIX_TEST_SYSTEM_BUS ("bus-few-replies.conf");

namespace {

TEST (CallLimit, CallsPastTheBusLimitFailWithAnErrorNamingIt)
{
  MainContextScope context;
  ServiceProcess service;
  ASSERT_TRUE (service.start ());
  EvhostProducer *producer = evhost_producer_new ();
  {
    halvix::DbusPlugin<> dbus (&producer);
    ASSERT_TRUE (dbus.set_lean (lean_mode ()));
    int ups = 0;
    int *u = &ups;
    dbus.on_service_up ([u] { (*u)++; });
    ASSERT_TRUE (dbus.watch (1, service.bus_name ().c_str (), object_path (0).c_str (),
                             kMethodInterface));
    ASSERT_TRUE (wait_until ([&] { return ups == 1; }, "service_up"));

    constexpr int kCalls = 140;
    int answered = 0, succeeded = 0;
    std::vector<std::string> refusals;
    for (int i = 0; i < kCalls; i++)
      ASSERT_TRUE (dbus.call_async (1, "Slow", 1000u, [&] (halvix::Result<void> r) {
        answered++;
        if (r)
          succeeded++;
        else if (r.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
          refusals.push_back (r.error ().message ());
      }));
    ASSERT_TRUE (wait_until ([&] { return answered == kCalls; }, "every answer"));
    EXPECT_EQ (succeeded + static_cast<int> (refusals.size ()), kCalls);
    EXPECT_GE (refusals.size (), std::size_t (kCalls - 128));
    ASSERT_FALSE (refusals.empty ());
    EXPECT_THAT (refusals[0], HasSubstr ("max_replies_per_connection"));
    /* Still the bus's error, by name. */
    EXPECT_THAT (refusals[0], HasSubstr ("org.freedesktop.DBus.Error.LimitsExceeded"));
  }
  drain_main_context ();
  evhost_producer_free (producer);
}

}  // namespace
