/* Test helpers: a recording stand-in producer and its calls as short
 * strings, so an expected host conversation reads as a list. */
#pragma once

#include <halvix.h>
#include <evhost.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvix_test {

inline gpointer
P (long value)
{
  return GINT_TO_POINTER (value);
}

/* One call as text, e.g. "register 11 12 -> 1", "prepare 1", "set 21 22",
 * "send loc", "free". Pointer-sized arguments print as integers; an event
 * that is not live prints as "BAD". */
inline std::string
describe (const EvhostCall &call, GError **caller_location)
{
  const auto num = [] (gpointer p) { return std::to_string (GPOINTER_TO_INT (p)); };
  const std::string bad = call.valid_event ? "" : " BAD";
  switch (call.kind)
    {
    case EVHOST_CALL_REGISTER:
      return "register " + num (call.arg1) + " " + num (call.arg2) + " -> " +
             std::to_string (call.result);
    case EVHOST_CALL_UNDECLARE:
      return "undeclare " + std::to_string (call.handle);
    case EVHOST_CALL_PREPARE:
      return "prepare " + std::to_string (call.handle) + (call.event ? "" : " -> NULL");
    case EVHOST_CALL_SET_VALUE:
      return "set " + num (call.arg1) + " " + num (call.arg2) + bad;
    case EVHOST_CALL_SEND:
      return std::string ("send ") +
             (call.error == nullptr ? "NULL" : call.error == caller_location ? "loc" : "other") + bad;
    case EVHOST_CALL_FREE:
      return "free" + bad;
    }
  return "?";
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp () override { producer_ = evhost_producer_new (); }
  void TearDown () override
  {
    EXPECT_EQ (evhost_producer_live_events (producer_), 0u) << "an event was not freed";
    evhost_producer_free (producer_);
  }

  /* The calls since the last take, as text; @location is the caller's error
   * location that a send should have received. */
  std::vector<std::string> TakeCalls (GError **location = nullptr)
  {
    std::vector<std::string> out;
    for (guint i = 0; i < evhost_producer_n_calls (producer_); i++)
      out.push_back (describe (*evhost_producer_call (producer_, i), location));
    evhost_producer_clear_calls (producer_);
    return out;
  }

  EvhostProducer *producer_ = nullptr;
};

}  // namespace halvix_test
