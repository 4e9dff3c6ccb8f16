/* The two dispatch defaults: call order, error precedence, the send's
 * result, and one event_free per prepared event on every path. */
#include "host-trace.h"

#include <gmock/gmock.h>

#include <optional>

using namespace halvix_test;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Runs the list and single forms of dispatch against a scripted host and compares the calls the
// host recorded with expected strings such as "set 21 22". A parameterised case first calls Store
// to give the id its kind of handle, then queues the host's answers to prepare, set_value and
// send, and only then dispatches. Store has to come before the dispatch because it clears the
// recorded calls, which leaves just those of the dispatch to compare. The closing tests check what
// the host's sink receives and that dispatching leaves the plugin's table as it was.
enum class Stored { Absent, Zero, Negative, Positive };

// Differs from the handle 1 on purpose of the checks: "prepare 1" in the expected calls shows that
// the host is given the handle and not the id 5.
constexpr int kId = 5;

class DispatchTest : public HostFixture {
 protected:
  void SetUp () override
  {
    HostFixture::SetUp ();
    plugin_ = halvix_plugin_new (&producer_);
  }
  void TearDown () override
  {
    // Reverse order of SetUp: the plugin was given the address of the fixture's producer_, so it
    // goes before the fixture is torn down.
    halvix_plugin_destroy (plugin_);
    HostFixture::TearDown ();
  }

  /* Puts @id into the table with the kind of handle asked for (the
   * positive one is 1) and forgets the register call. */
  void Store (Stored stored)
  {
    switch (stored)
      {
      // Nothing is declared, so the table stays empty and there is no register call to forget.
      case Stored::Absent: return;
      case Stored::Zero: evhost_script (producer_, EVHOST_CALL_REGISTER, 0); break;
      case Stored::Negative: evhost_script (producer_, EVHOST_CALL_REGISTER, -3); break;
      // Without a script the host hands out its own handle, which is the 1 seen in the expected
      // calls.
      case Stored::Positive: break;
      }
    // The answer scripted above is meant for the register call made here, so the script has to be
    // in place first.
    halvix_plugin_declare_event (plugin_, kId, nullptr, nullptr);
    evhost_producer_clear_calls (producer_);
  }

  /* A list of @n elements with data 21, 22, ...; the caller frees it. */
  static GList *MakeList (int n)
  {
    GList *list = nullptr;
    // Prepending from the highest value down leaves the list ascending: n = 3 prepends 23, 22, 21
    // and yields 21, 22, 23. With n = 0 the loop does not run and the result is NULL, which is
    // GLib's empty list.
    for (int i = n; i > 0; i--)
      list = g_list_prepend (list, P (20 + i));
    return list;
  }

  HalvixPlugin *plugin_ = nullptr;
};

/* ---- List form ---------------------------------------------------------- */

struct ListCase {
  const char              *name;
  Stored                   stored;
  int                      n_elements;
  // The caller's error already holds something when the dispatch starts.
  bool                     preset_error = false;
  // Passes NULL in place of the address of an error, so failures can be seen only in the result
  // and the calls.
  bool                     null_location = false;
  bool                     prepare_null = false;
  int                      refuse_pair = 0;      /* 1-based pair that set_value refuses */
  int                      send_result = 1;
  bool                     send_error = false;
  // Expected return value, compared as a number and not just for truth: a send result of 7 must
  // come back as 7.
  int                      result = FALSE;
  std::optional<int>       code = std::nullopt;  /* plugin domain; none: no plugin error */
  const char              *message = nullptr;
  // Expected host calls in order. Left empty, it demands that the host is not called at all.
  std::vector<std::string> calls = {};
};

/* Printed by name: gtest would otherwise dump the bytes, padding included. */
inline void
PrintTo (const ListCase &c, std::ostream *os)
{
  *os << c.name;
}

// A domain apart from the plugin's own, so a test can tell an error passed on from the host from
// one the plugin raised.
const GQuark kHostDomain = g_quark_from_static_string ("evhost-test-error");

class ListDispatchTest : public DispatchTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P (ListDispatchTest, ResultErrorAndHostCalls)
{
  const ListCase &c = GetParam ();
  Store (c.stored);
  // A scripted 0 makes prepare return NULL, which the record shows as "prepare 1 -> NULL".
  if (c.prepare_null)
    evhost_script (producer_, EVHOST_CALL_PREPARE, 0);
  // Queues one answer for each set_value call up to the refused one: refuse_pair = 2 queues 1,
  // then 0. A refuse_pair of 0 queues nothing.
  for (int pair = 1; c.refuse_pair != 0 && pair <= c.refuse_pair; pair++)
    evhost_script (producer_, EVHOST_CALL_SET_VALUE, pair == c.refuse_pair ? 0 : 1);
  if (c.send_error)
    evhost_script_send_error (producer_, c.send_result, kHostDomain, 4, "host says no");
  else
    evhost_script (producer_, EVHOST_CALL_SEND, c.send_result);

  GList *list = MakeList (c.n_elements);
  // The preset error uses the host's domain and code 1, so the checks below can see that the
  // plugin's ALREADY_SET error has taken its place.
  GError *error = c.preset_error ? g_error_new_literal (kHostDomain, 1, "earlier") : nullptr;
  GError **location = c.null_location ? nullptr : &error;

  const gboolean result = halvix_plugin_dispatch_event_list (plugin_, kId, list, location);

  EXPECT_EQ (result, c.result);
  // The location is handed over so that the record can tell the caller's own pointer, "send loc",
  // from "send NULL".
  EXPECT_THAT (TakeCalls (location), ElementsAreArray (c.calls));
  // Three outcomes: an error raised by the plugin, the host's error passed on, or no error. The
  // last also covers a NULL location, where the local error was never offered to the dispatch and
  // must still be NULL.
  if (c.code.has_value ())
    {
      ASSERT_NE (error, nullptr);
      EXPECT_EQ (error->domain, HALVIX_PLUGIN_ERROR);
      // Pins the text behind the domain as well as the macro, so renaming the quark fails here.
      EXPECT_EQ (error->domain, g_quark_from_string ("halvix-plugin-error-quark"));
      EXPECT_EQ (error->code, *c.code);
      EXPECT_STREQ (error->message, c.message);
    }
  else if (c.send_error && !c.null_location)
    {
      /* The host's own error reaches the caller unchanged. */
      ASSERT_NE (error, nullptr);
      EXPECT_EQ (error->domain, kHostDomain);
      EXPECT_STREQ (error->message, "host says no");
    }
  else
    EXPECT_EQ (error, nullptr);

  /* The list stays the caller's, untouched. */
  EXPECT_EQ (g_list_length (list), static_cast<guint> (c.n_elements));
  // Frees the nodes alone; the elements are small integers stored as pointers and own nothing.
  g_list_free (list);
  g_clear_error (&error);
}

// Expected calls for the elements 21 to 24: neighbours form a pair, and the earlier one is the
// first argument of set_value.
const std::vector<std::string> kSendTwoPairs = { "prepare 1", "set 21 22", "set 23 24", "send loc",
                                                 "free" };

// Cases with more than one fault fix the order of the checks: an error already set is reported
// before an odd list, and an odd list before an absent id. All of these stop before prepare, so
// they expect no calls. A negative handle also returns FALSE, but leaves the error NULL. Once
// prepare has returned an event, "free" ends the calls even when nothing is sent: with pair 2 of 3
// refused, the third pair is not set and no send follows.
INSTANTIATE_TEST_SUITE_P (
    Cases, ListDispatchTest,
    ::testing::Values (
        ListCase{ .name = "EmptyListSendsWithoutValues", .stored = Stored::Positive,
                  .n_elements = 0, .result = 1,
                  .calls = { "prepare 1", "send loc", "free" } },
        ListCase{ .name = "PairsInOrder", .stored = Stored::Positive, .n_elements = 4,
                  .result = 1, .calls = kSendTwoPairs },
        ListCase{ .name = "SendResultPassesThroughUnchanged", .stored = Stored::Positive,
                  .n_elements = 4, .send_result = 7, .result = 7, .calls = kSendTwoPairs },
        ListCase{ .name = "FailedSendKeepsTheHostsError", .stored = Stored::Positive,
                  .n_elements = 4, .send_result = 0, .send_error = true, .result = 0,
                  .calls = kSendTwoPairs },
        ListCase{ .name = "SendGetsANullLocationAsGiven", .stored = Stored::Positive,
                  .n_elements = 2, .null_location = true, .send_result = 0,
                  .send_error = true, .result = 0,
                  .calls = { "prepare 1", "set 21 22", "send NULL", "free" } },
        ListCase{ .name = "OddListOfOne", .stored = Stored::Positive, .n_elements = 1,
                  .code = HALVIX_PLUGIN_ERROR_INVALID_LIST,
                  .message = "List must contain value/key pairs" },
        ListCase{ .name = "OddListBeatsAbsentId", .stored = Stored::Absent, .n_elements = 3,
                  .code = HALVIX_PLUGIN_ERROR_INVALID_LIST,
                  .message = "List must contain value/key pairs" },
        ListCase{ .name = "SetErrorBeatsEverything", .stored = Stored::Absent, .n_elements = 3,
                  .preset_error = true, .code = HALVIX_PLUGIN_ERROR_ALREADY_SET,
                  .message = "Error object already set" },
        ListCase{ .name = "SetErrorOnADispatchableId", .stored = Stored::Positive,
                  .n_elements = 2, .preset_error = true,
                  .code = HALVIX_PLUGIN_ERROR_ALREADY_SET,
                  .message = "Error object already set" },
        ListCase{ .name = "AbsentId", .stored = Stored::Absent, .n_elements = 2,
                  .code = HALVIX_PLUGIN_ERROR_FAILED, .message = "Id not found in hash_table" },
        ListCase{ .name = "AbsentIdWithoutLocation", .stored = Stored::Absent, .n_elements = 2,
                  .null_location = true },
        ListCase{ .name = "HandleZeroReadsAsAbsent", .stored = Stored::Zero, .n_elements = 2,
                  .code = HALVIX_PLUGIN_ERROR_FAILED, .message = "Id not found in hash_table" },
        ListCase{ .name = "NegativeHandleFailsWithoutReason", .stored = Stored::Negative,
                  .n_elements = 2 },
        ListCase{ .name = "PrepareReturnsNull", .stored = Stored::Positive, .n_elements = 2,
                  .prepare_null = true, .code = HALVIX_PLUGIN_ERROR_FAILED,
                  .message = "Prepare_event returned NULL", .calls = { "prepare 1 -> NULL" } },
        ListCase{ .name = "SecondOfThreePairsRefused", .stored = Stored::Positive,
                  .n_elements = 6, .refuse_pair = 2, .code = HALVIX_PLUGIN_ERROR_FAILED,
                  .message = "Set value returned NULL",
                  .calls = { "prepare 1", "set 21 22", "set 23 24", "free" } },
        ListCase{ .name = "RefusedPairWithoutLocation", .stored = Stored::Positive,
                  .n_elements = 2, .null_location = true, .refuse_pair = 1,
                  .calls = { "prepare 1", "set 21 22", "free" } }),
    [] (const auto &param_info) { return std::string (param_info.param.name); });

/* ---- Single form -------------------------------------------------------- */

struct SingleCase {
  const char              *name;
  Stored                   stored;
  bool                     prepare_null = false;
  // Answer to set_value; 0 refuses the pair.
  int                      set_result = 1;
  int                      send_result = 1;
  // Expected host calls in order; empty when the dispatch has to stop before prepare.
  std::vector<std::string> calls = {};
};

/* Printed by name: gtest would otherwise dump the bytes, padding included. */
inline void
PrintTo (const SingleCase &c, std::ostream *os)
{
  *os << c.name;
}

class SingleDispatchTest : public DispatchTest, public ::testing::WithParamInterface<SingleCase> {};

// This form is given no error location and the test reads no result from it, so the recorded calls
// are the whole evidence.
TEST_P (SingleDispatchTest, HostCalls)
{
  const SingleCase &c = GetParam ();
  Store (c.stored);
  if (c.prepare_null)
    evhost_script (producer_, EVHOST_CALL_PREPARE, 0);
  // Both answers are queued even for cases that stop earlier, such as an absent id, where neither
  // call is made.
  evhost_script (producer_, EVHOST_CALL_SET_VALUE, c.set_result);
  evhost_script (producer_, EVHOST_CALL_SEND, c.send_result);

  halvix_plugin_dispatch_event (plugin_, kId, P (31), P (32));
  EXPECT_THAT (TakeCalls (), ElementsAreArray (c.calls));
  // Drops the answers that such an early stop left unused.
  evhost_script_clear (producer_);
}

// The send gets NULL because this form has no error location to pass on.
const std::vector<std::string> kSingleSend = { "prepare 1", "set 31 32", "send NULL", "free" };

// Unlike the list form, a refused pair does not stop the event: with set_result = 0 the calls are
// the same as for a plain send. A failed send changes nothing in the calls either.
INSTANTIATE_TEST_SUITE_P (
    Cases, SingleDispatchTest,
    ::testing::Values (
        SingleCase{ .name = "Sends", .stored = Stored::Positive, .calls = kSingleSend },
        SingleCase{ .name = "SendsEvenWhenThePairIsRefused", .stored = Stored::Positive,
                    .set_result = 0, .calls = kSingleSend },
        SingleCase{ .name = "IgnoresAFailedSend", .stored = Stored::Positive, .send_result = 0,
                    .calls = kSingleSend },
        SingleCase{ .name = "AbsentId", .stored = Stored::Absent },
        SingleCase{ .name = "HandleZero", .stored = Stored::Zero },
        SingleCase{ .name = "NegativeHandle", .stored = Stored::Negative },
        SingleCase{ .name = "PrepareReturnsNull", .stored = Stored::Positive,
                    .prepare_null = true, .calls = { "prepare 1 -> NULL" } }),
    [] (const auto &param_info) { return std::string (param_info.param.name); });

/* ---- What reaches the host's sink -------------------------------------- */

TEST_F (DispatchTest, SentEventCarriesItsPairs)
{
  // State shared with the sink: count adds up over all events, while handle and pairs describe the
  // latest one.
  struct Seen {
    int                              handle = 0;
    std::vector<std::pair<int, int>> pairs;
    int                              count = 0;
  } seen;
  // The lambda captures nothing so that it can convert to a C function pointer; its state travels
  // through the data argument, which points to seen.
  evhost_producer_set_sink (
      producer_,
      [] (const EvhostEvent *event, gpointer data) {
        auto *s = static_cast<Seen *> (data);
        s->count++;
        s->handle = evhost_event_get_handle (event);
        // Without this the second event would add its pair to the ten of the first, and the last
        // comparison would fail.
        s->pairs.clear ();
        for (guint i = 0; i < evhost_event_get_n_pairs (event); i++)
          {
            gpointer a, b;
            evhost_event_get_pair (event, i, &a, &b);
            s->pairs.emplace_back (GPOINTER_TO_INT (a), GPOINTER_TO_INT (b));
          }
      },
      &seen);
  Store (Stored::Positive);

  // Twenty elements make ten pairs, from (21, 22) to (39, 40).
  GList *list = MakeList (20);  /* more pairs than the stand-in keeps inline */
  EXPECT_TRUE (halvix_plugin_dispatch_event_list (plugin_, kId, list, nullptr));
  g_list_free (list);
  ASSERT_EQ (seen.count, 1);
  EXPECT_EQ (seen.handle, 1);
  // Stops the test on a wrong size, since front and back are undefined on an empty vector.
  ASSERT_EQ (seen.pairs.size (), 10u);
  EXPECT_EQ (seen.pairs.front (), std::make_pair (21, 22));
  EXPECT_EQ (seen.pairs.back (), std::make_pair (39, 40));

  halvix_plugin_dispatch_event (plugin_, kId, P (1), P (2));
  EXPECT_EQ (seen.count, 2);
  EXPECT_EQ (seen.pairs, (std::vector<std::pair<int, int>>{ { 1, 2 } }));
}

// Tries a list that is refused, an id that was not declared and a single event with a NULL pair.
// Afterwards the table must still hold its one entry, so looking up 99 may not insert anything and
// a failure may not remove the id.
TEST_F (DispatchTest, DispatchLeavesTheTableAlone)
{
  Store (Stored::Positive);
  GList *odd = MakeList (3);
  halvix_plugin_dispatch_event_list (plugin_, kId, odd, nullptr);
  halvix_plugin_dispatch_event_list (plugin_, 99, nullptr, nullptr);
  halvix_plugin_dispatch_event (plugin_, kId, nullptr, nullptr);
  g_list_free (odd);
  EXPECT_EQ (g_hash_table_size (plugin_->events), 1u);
  EXPECT_TRUE (halvix_plugin_event_declared (plugin_, kId));
}

}  // namespace
