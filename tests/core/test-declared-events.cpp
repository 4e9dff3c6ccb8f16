/* The plugin record, its lifecycle and the declared-event table. */
#include "host-trace.h"

#include <gmock/gmock.h>

#include <climits>
#include <cstring>

using namespace halvix_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Adds a plugin on the recording producer. A test that frees the plugin itself must set plugin_ to
// null, or TearDown() would free it again.
class PluginTest : public HostFixture {
 protected:
  void SetUp () override
  {
    // The base creates the producer that the plugin reads in the next step.
    HostFixture::SetUp ();
    plugin_ = halvix_plugin_new (&producer_);
  }
  void TearDown () override
  {
    if (plugin_ != nullptr)
      halvix_plugin_destroy (plugin_);
    // Comes after the plugin is destroyed, because the plugin still withdraws its events through
    // the producer that this frees.
    HostFixture::TearDown ();
  }

  HalvixPlugin *plugin_ = nullptr;
};

/* ---- What the table holds, as each reader sees it ---------------------- */

struct HandleCase {
  const char *name;
  // The handle that the scripted host returns. The other fields follow from its sign: declaring
  // succeeds for any non-zero handle, the query says yes only above zero, and undeclare reaches
  // the host for any non-zero one. So -3 gives TRUE, FALSE, true.
  int         host_handle;
  gboolean    declare_result;
  gboolean    declared;
  bool        undeclare_calls_host;
};

/* Printed by name: gtest would otherwise dump the bytes, padding included. */
inline void
PrintTo (const HandleCase &c, std::ostream *os)
{
  *os << c.name;
}

class HandleTableTest : public PluginTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P (HandleTableTest, DeclareQueryUndeclareAndDeinit)
{
  const HandleCase &c = GetParam ();
  const int id = 42;

  // Queues the host's answer to the next register call, so it must come before the declare.
  evhost_script (producer_, EVHOST_CALL_REGISTER, c.host_handle);
  EXPECT_EQ (halvix_plugin_declare_event (plugin_, id, P (11), P (12)), c.declare_result);
  EXPECT_EQ (halvix_plugin_event_declared (plugin_, id), c.declared);
  // TakeCalls() also clears the record, so each later check sees only the calls made since this
  // one.
  EXPECT_THAT (TakeCalls (), ElementsAre ("register 11 12 -> " + std::to_string (c.host_handle)));
  /* Every declaration is stored, refused ones included. */
  EXPECT_TRUE (g_hash_table_contains (plugin_->events, GINT_TO_POINTER (id)));

  halvix_plugin_undeclare_event (plugin_, id);
  // A non-zero handle is withdrawn and its entry removed. An entry with handle 0 has nothing to
  // withdraw, so it stays in the table and the host hears nothing.
  if (c.undeclare_calls_host)
    {
      EXPECT_THAT (TakeCalls (), ElementsAre ("undeclare " + std::to_string (c.host_handle)));
      EXPECT_FALSE (g_hash_table_contains (plugin_->events, GINT_TO_POINTER (id)));
    }
  else
    {
      EXPECT_THAT (TakeCalls (), IsEmpty ());
      EXPECT_TRUE (g_hash_table_contains (plugin_->events, GINT_TO_POINTER (id)));
    }
  EXPECT_FALSE (halvix_plugin_event_declared (plugin_, id));

  /* A second undeclare never reaches the host again. */
  halvix_plugin_undeclare_event (plugin_, id);
  EXPECT_THAT (TakeCalls (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (
    Handles, HandleTableTest,
    ::testing::Values (HandleCase{ "Positive", 5, TRUE, TRUE, true },
                       HandleCase{ "Zero", 0, FALSE, FALSE, false },
                       HandleCase{ "Negative", -3, TRUE, FALSE, true },
                       HandleCase{ "IntMax", INT_MAX, TRUE, TRUE, true },
                       HandleCase{ "IntMin", INT_MIN, TRUE, FALSE, true }),
    [] (const auto &param_info) { return std::string (param_info.param.name); });

TEST_F (PluginTest, NewPluginKnowsNoIdAndUndeclareIsSilent)
{
  for (int id : { 0, 1, -1, INT_MAX, INT_MIN })
    {
      EXPECT_FALSE (halvix_plugin_event_declared (plugin_, id));
      halvix_plugin_undeclare_event (plugin_, id);
    }
  EXPECT_THAT (TakeCalls (), IsEmpty ());
}

TEST_F (PluginTest, DeclaringTwiceKeepsOnlyTheSecondHandle)
{
  // Scripted answers are used up in order: the first declare gets 7, the second 9.
  evhost_script (producer_, EVHOST_CALL_REGISTER, 7);
  evhost_script (producer_, EVHOST_CALL_REGISTER, 9);
  EXPECT_TRUE (halvix_plugin_declare_event (plugin_, 3, P (1), P (2)));
  EXPECT_TRUE (halvix_plugin_declare_event (plugin_, 3, P (4), P (5)));
  EXPECT_EQ (g_hash_table_size (plugin_->events), 1u);

  halvix_plugin_undeclare_event (plugin_, 3);
  // No "undeclare 7" appears: the second declare replaces the stored handle without withdrawing
  // the first.
  EXPECT_THAT (TakeCalls (), ElementsAre ("register 1 2 -> 7", "register 4 5 -> 9", "undeclare 9"));
}

TEST_F (PluginTest, ZeroAndNegativeIdsAreOrdinaryIds)
{
  // Ids are stored as pointer-sized keys, so 0 becomes a null key and the extremes test the
  // conversion both ways.
  const int ids[] = { 0, -1, INT_MIN, INT_MAX };
  int handle = 100;
  for (int id : ids)
    {
      // Handles 101 to 104 differ from all the ids, so a withdrawal by id instead of by handle
      // would show.
      evhost_script (producer_, EVHOST_CALL_REGISTER, ++handle);
      EXPECT_TRUE (halvix_plugin_declare_event (plugin_, id, nullptr, nullptr));
    }
  for (int id : ids)
    EXPECT_TRUE (halvix_plugin_event_declared (plugin_, id)) << id;
  EXPECT_EQ (g_hash_table_size (plugin_->events), 4u);
  TakeCalls ();

  // Deinit releases what the record holds but not the record, hence the g_free() below. Plain
  // destroy does both.
  halvix_plugin_deinit (plugin_);
  auto calls = TakeCalls ();
  // A hash table has no fixed order, so the calls are sorted before they are compared.
  std::sort (calls.begin (), calls.end ());
  EXPECT_THAT (calls, ElementsAre ("undeclare 101", "undeclare 102", "undeclare 103",
                                   "undeclare 104"));
  g_free (plugin_);
  plugin_ = nullptr;
}

/* ---- Deinit and the undeclare slot ------------------------------------- */

struct DeinitProbe {
  // What the record held before deinit, to compare with what the replaced slot sees during it.
  HalvixPlugin     *plugin;
  GHashTable       *events;
  gpointer          producer;
  std::vector<int>  ids;
  bool              members_in_place = true;
};
// The slot receives no user data, so the replacement finds its probe through this global.
DeinitProbe *deinit_probe;

void
probing_undeclare (HalvixPlugin *plugin, int id)
{
  deinit_probe->ids.push_back (id);
  // The &= keeps a failure from any one call. A slot may still need the table and the producer, so
  // deinit must not clear them until the last id is done.
  deinit_probe->members_in_place &= plugin == deinit_probe->plugin &&
                                    plugin->events == deinit_probe->events &&
                                    plugin->producer == deinit_probe->producer;
}

TEST_F (PluginTest, DeinitRunsAReplacedUndeclareOncePerIdThenClearsEveryMember)
{
  // The two answers go to the first two declares: id 1 gets handle 0 and id 0 gets -4. Ids -5 and
  // 77 take the numbers that the host picks itself.
  evhost_script (producer_, EVHOST_CALL_REGISTER, 0);  /* stored as 0 */
  evhost_script (producer_, EVHOST_CALL_REGISTER, -4);
  for (int id : { 1, 0, -5, 77 })
    halvix_plugin_declare_event (plugin_, id, nullptr, nullptr);
  TakeCalls ();

  // Taken before deinit, which sets these members to null.
  DeinitProbe probe{ plugin_, plugin_->events, plugin_->producer, {} };
  deinit_probe = &probe;
  plugin_->undeclare_event = probing_undeclare;
  halvix_plugin_deinit (plugin_);

  std::sort (probe.ids.begin (), probe.ids.end ());
  // Id 1 is among them although its handle is 0: deinit runs the slot for each table entry and
  // leaves the look at the handle to the slot.
  EXPECT_THAT (probe.ids, ElementsAre (-5, 0, 1, 77));
  EXPECT_TRUE (probe.members_in_place);
  /* The replacement withdrew nothing, so the host heard nothing. */
  EXPECT_THAT (TakeCalls (), IsEmpty ());

  // The record is six pointers wide, two for data and four slots, so it can be read as an array to
  // test that each one is null.
  gpointer members[6];
  memcpy (members, plugin_, sizeof members);
  for (gpointer m : members)
    EXPECT_EQ (m, nullptr);

  g_free (plugin_);
  plugin_ = nullptr;
}

TEST_F (PluginTest, DeinitWithDefaultsWithdrawsEveryNonZeroHandle)
{
  // Ids 10, 20 and 30 get the handles 0, -2 and 8; only the last two have anything to withdraw.
  evhost_script (producer_, EVHOST_CALL_REGISTER, 0);
  evhost_script (producer_, EVHOST_CALL_REGISTER, -2);
  evhost_script (producer_, EVHOST_CALL_REGISTER, 8);
  for (int id : { 10, 20, 30 })
    halvix_plugin_declare_event (plugin_, id, nullptr, nullptr);
  TakeCalls ();

  halvix_plugin_destroy (plugin_);
  plugin_ = nullptr;
  auto calls = TakeCalls ();
  std::sort (calls.begin (), calls.end ());
  EXPECT_THAT (calls, ElementsAre ("undeclare -2", "undeclare 8"));
}

/* ---- Init on foreign storage ------------------------------------------- */

TEST_F (HostFixture, InitIgnoresGarbageAndReinitGivesAFreshRecord)
{
  HalvixPlugin storage;
  // Fills the record with non-null junk. Init must not read it or try to free it, as it would if
  // it took the record for one in use.
  memset (&storage, 0xa5, sizeof storage);

  halvix_plugin_init (&storage, &producer_);
  EXPECT_EQ (storage.producer, producer_);
  ASSERT_NE (storage.events, nullptr);
  EXPECT_EQ (g_hash_table_size (storage.events), 0u);
  EXPECT_NE (storage.declare_event, nullptr);
  EXPECT_NE (storage.undeclare_event, nullptr);
  EXPECT_NE (storage.dispatch_event, nullptr);
  EXPECT_NE (storage.dispatch_event_list, nullptr);
  EXPECT_TRUE (halvix_plugin_declare_event (&storage, 1, nullptr, nullptr));
  halvix_plugin_deinit (&storage);

  // The same storage again: the table must be new, so id 1 is unknown, while the host goes on
  // counting and gives handle 2.
  halvix_plugin_init (&storage, &producer_);
  EXPECT_FALSE (halvix_plugin_event_declared (&storage, 1));
  EXPECT_TRUE (halvix_plugin_declare_event (&storage, 1, nullptr, nullptr));
  halvix_plugin_dispatch_event (&storage, 1, P (3), P (4));
  halvix_plugin_deinit (&storage);
  // The single-pair dispatch has no error parameter, so its send gets NULL. The event is freed
  // after the send.
  EXPECT_THAT (TakeCalls (),
               ElementsAre ("register 0 0 -> 1", "undeclare 1", "register 0 0 -> 2", "prepare 2",
                            "set 3 4", "send NULL", "free", "undeclare 2"));
}

TEST_F (HostFixture, InitReadsTheProducerThroughTheReferenceOnce)
{
  gpointer where = producer_;
  // Takes the address of a pointer to the producer and reads it during the call.
  HalvixPlugin *plugin = halvix_plugin_new (&where);
  where = nullptr;  /* the plugin kept the value, not the pointer */
  EXPECT_EQ (plugin->producer, producer_);
  halvix_plugin_destroy (plugin);
}

// A plugin's own record with the base as its first member, which makes the cast between the two
// pointer types valid.
struct MyPlugin {
  HalvixPlugin base;
  // Sits right behind the base, so a write past the end of the base record would change it.
  int          before_guard;
  const char  *name;
};

TEST_F (HostFixture, RecordEmbeddedAtTheStartOfALargerOne)
{
  MyPlugin mine;
  mine.before_guard = 0x5eed;
  mine.name = "mine";
  halvix_plugin_init (&mine.base, &producer_);

  auto *as_base = reinterpret_cast<HalvixPlugin *> (&mine);
  EXPECT_TRUE (halvix_plugin_declare_event (as_base, 9, nullptr, nullptr));
  // A null list is an empty one: the event is prepared, sent without values and freed, and the
  // call succeeds.
  EXPECT_TRUE (halvix_plugin_dispatch_event_list (as_base, 9, nullptr, nullptr));
  halvix_plugin_deinit (as_base);

  EXPECT_EQ (mine.before_guard, 0x5eed);
  EXPECT_STREQ (mine.name, "mine");
  EXPECT_THAT (TakeCalls (), ElementsAre ("register 0 0 -> 1", "prepare 1", "send NULL", "free",
                                          "undeclare 1"));
}

/* ---- Slots -------------------------------------------------------------- */

/* C slots cannot capture, so the replacements forward to a mock. */
struct SlotMock {
  MOCK_METHOD (gboolean, Declare, (HalvixPlugin *, int, gpointer, gpointer));
  MOCK_METHOD (void, Undeclare, (HalvixPlugin *, int));
  MOCK_METHOD (void, Dispatch, (HalvixPlugin *, int, gpointer, gpointer));
  MOCK_METHOD (gboolean, DispatchList, (HalvixPlugin *, int, GList *, GError **));
};
// Set by SlotTest for the running test; the replaced slots reach their mock through it.
SlotMock *slot_mock;

// The strict mock fails the test on any call that was not expected. It is a member, so it still
// exists when TearDown() destroys a plugin whose slots forward to it.
class SlotTest : public PluginTest {
 protected:
  void SetUp () override
  {
    PluginTest::SetUp ();
    slot_mock = &mock_;
  }
  ::testing::StrictMock<SlotMock> mock_;
};

TEST_F (SlotTest, ReplacedSlotsRunWithTheCallersArgumentsAndResults)
{
  // Only the addresses of the list and the error are compared; neither is read.
  GList list = {};
  GError *error = nullptr;

  // Lambdas without captures convert to the plain function pointers that the slots hold.
  plugin_->declare_event = [] (HalvixPlugin *p, int id, gpointer a, gpointer b) {
    return slot_mock->Declare (p, id, a, b);
  };
  plugin_->dispatch_event = [] (HalvixPlugin *p, int id, gpointer a, gpointer b) {
    slot_mock->Dispatch (p, id, a, b);
  };
  plugin_->dispatch_event_list = [] (HalvixPlugin *p, int id, GList *l, GError **e) {
    return slot_mock->DispatchList (p, id, l, e);
  };
  plugin_->undeclare_event = [] (HalvixPlugin *p, int id) { slot_mock->Undeclare (p, id); };

  // The results 5 and 9 are true values other than TRUE, so a wrapper that reduced them to 0 or 1
  // would be caught.
  EXPECT_CALL (mock_, Declare (plugin_, -8, P (1), P (2))).WillOnce (::testing::Return (5));
  EXPECT_CALL (mock_, Dispatch (plugin_, 3, P (4), P (5)));
  EXPECT_CALL (mock_, DispatchList (plugin_, 6, &list, &error)).WillOnce (::testing::Return (9));
  EXPECT_CALL (mock_, Undeclare (plugin_, 7));

  /* Results come back exactly, not recomputed. */
  EXPECT_EQ (halvix_plugin_declare_event (plugin_, -8, P (1), P (2)), 5);
  halvix_plugin_dispatch_event (plugin_, 3, P (4), P (5));
  EXPECT_EQ (halvix_plugin_dispatch_event_list (plugin_, 6, &list, &error), 9);
  halvix_plugin_undeclare_event (plugin_, 7);

  /* The query reads the table, whatever the declare slot claimed. */
  EXPECT_FALSE (halvix_plugin_event_declared (plugin_, -8));
  // A replaced slot takes over the whole operation, so none of the four calls reached the host.
  EXPECT_THAT (TakeCalls (), IsEmpty ());
}

TEST_F (PluginTest, SlotOperationsOnAClearedRecordDoNothing)
{
  HalvixPlugin storage;
  halvix_plugin_init (&storage, &producer_);
  // Leaves all slots and the table null, so each operation below has to cope with a missing slot,
  // and the query with a missing table.
  halvix_plugin_deinit (&storage);

  GError *error = nullptr;
  EXPECT_FALSE (halvix_plugin_declare_event (&storage, 1, nullptr, nullptr));
  EXPECT_FALSE (halvix_plugin_dispatch_event_list (&storage, 1, nullptr, &error));
  // The list dispatch returns FALSE here without setting an error, so a caller can't count on one
  // after every failure.
  EXPECT_EQ (error, nullptr);
  halvix_plugin_dispatch_event (&storage, 1, nullptr, nullptr);
  halvix_plugin_undeclare_event (&storage, 1);
  EXPECT_FALSE (halvix_plugin_event_declared (&storage, 1));
  EXPECT_THAT (TakeCalls (), IsEmpty ());
}

}  // namespace
