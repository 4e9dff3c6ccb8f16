/* Model-based test of the plugin core.
 *
 * A seeded random sequence of operations (declare with host handles above,
 * at and below 0, undeclare, both dispatch forms with odd and even lists and
 * scripted host failures, slot replacement, deinit and re-init) runs against
 * a live plugin and against a small reference model of the declared-event
 * table and of the host calls each operation must cause. They are compared
 * after every step. A mismatch reports the seed, the shortest failing prefix
 * and a reduced sequence that still fails.
 *
 * HALVIX_SEED=N runs only seed N; HALVIX_MODEL_STEPS=N sets the steps per
 * seed.
 */
#include <halvix.h>
#include <evhost.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

/* ---- Operations ----------------------------------------------------------- */

constexpr int kIds[] = { INT_MIN, -7, -1, 0, 1, 2, 3, 42, INT_MAX };

// Generate picks a kind by weight, Step runs it on the plugin and the model, and Describe prints
// it. A new kind needs a branch in all three.
enum class Kind { Declare, Undeclare, Dispatch, DispatchList, ReplaceSlot, Reinit };
/* What the host is scripted to do on the way of a dispatch. */
enum class Fault { None, Prepare, SetValue, SendZero, SendError, SendSeven };
// What the list form is given as its error argument: a NULL pointer, the address of a NULL error,
// or the address of an error that is already set. Generate casts a draw of 0..2 to this type, so
// the enumerators must stay contiguous from 0.
enum class Location { None, Empty, Holding };
// The value indexes both impl_ and kSlotNames, and Generate casts a draw of 0..3 to it, so the
// order here is shared with those tables.
enum class Slot { Declare, Undeclare, Dispatch, DispatchList };
// Default stays first: SetUp fills impl_ with it, and the value-initialized array means the same
// thing.
enum class Impl { Default, Replacement, Empty };
enum class Storage { Embedded, Heap };

// These four tables are indexed by the integer value of Fault, Location, Slot and Impl, so each
// must list its names in enumerator order.
const char *const kFaultNames[] = { "none", "prepare", "set", "send0", "senderr", "send7" };
const char *const kLocationNames[] = { "NULL", "empty", "holding" };
const char *const kSlotNames[] = { "declare", "undeclare", "dispatch", "list" };
const char *const kImplNames[] = { "default", "replacement", "empty" };

// One step with all its random choices already made. Running an op draws nothing, so Reduce can
// drop neighbours without changing what the remaining ops do. Each kind reads its own subset of
// the fields and the rest keep their defaults.
struct Op {
  Kind     kind = Kind::Declare;
  int      id = 0;
  bool     scripted = false;  /* Declare: the host returns `handle` */
  int      handle = 0;
  int      value = 0;         /* first value of the pairs; the rest follow */
  int      n_values = 0;      /* DispatchList: list length, 0..5 */
  Fault    fault = Fault::None;
  int      fault_pair = 0;    /* SetValue in the list form: the refused pair */
  Location location = Location::None;
  Slot     slot = Slot::Declare;
  Impl     impl = Impl::Default;
  Storage  storage = Storage::Embedded;

  std::string Describe () const
  {
    // g_snprintf cuts at the buffer size and still terminates the text, so a longer format would
    // lose its tail but not overrun.
    char buf[160];
    switch (kind)
      {
      case Kind::Declare:
        if (scripted)
          g_snprintf (buf, sizeof buf, "declare id=%d host=%d", id, handle);
        else
          g_snprintf (buf, sizeof buf, "declare id=%d host=next", id);
        break;
      case Kind::Undeclare:
        g_snprintf (buf, sizeof buf, "undeclare id=%d", id);
        break;
      case Kind::Dispatch:
        g_snprintf (buf, sizeof buf, "dispatch id=%d fault=%s", id, kFaultNames[int (fault)]);
        break;
      case Kind::DispatchList:
        g_snprintf (buf, sizeof buf, "list id=%d n=%d fault=%s pair=%d error=%s", id, n_values,
                    kFaultNames[int (fault)], fault_pair, kLocationNames[int (location)]);
        break;
      case Kind::ReplaceSlot:
        g_snprintf (buf, sizeof buf, "slot %s=%s", kSlotNames[int (slot)],
                    kImplNames[int (impl)]);
        break;
      case Kind::Reinit:
        g_snprintf (buf, sizeof buf, "deinit, init %s",
                    storage == Storage::Embedded ? "in place" : "new");
        break;
      }
    return buf;
  }
};

/* mt19937_64 gives the same sequence everywhere; the draws below use only
 * its raw output, so a seed names one sequence on every machine. */
class Rng {
 public:
  explicit Rng (guint64 seed) : engine_ (seed) {}
  // Gives 0..n-1, so @n must be above 0. A standard distribution would not do here, because its
  // mapping from raw output differs between library implementations.
  int Below (int n) { return static_cast<int> (engine_ () % static_cast<guint64> (n)); }
  bool Chance (int percent) { return Below (100) < percent; }

 private:
  std::mt19937_64 engine_;
};

// Builds the whole sequence before anything runs, so the draws cannot depend on how the plugin
// behaves. Adding, removing or reordering a draw changes the sequence that every seed stands for.
std::vector<Op>
Generate (guint64 seed, int steps)
{
  Rng rng (seed);
  std::vector<Op> ops;
  ops.reserve (steps);
  for (int i = 0; i < steps; i++)
    {
      Op op;
      op.id = kIds[rng.Below (G_N_ELEMENTS (kIds))];
      // Each step owns a block of eight values, so a pair left over from another step shows up in
      // the comparison. Step 2 starts at 1016, its longest list uses 1016..1020, and step 3 starts
      // at 1024.
      op.value = 1000 + 8 * i;
      // The thresholds are cumulative: 25% declare, 15% undeclare, 20% single dispatch, 28% list
      // dispatch, 9% slot change and 3% re-init. Re-init is rare because it empties the table that
      // the other operations need filled.
      const int roll = rng.Below (100);
      if (roll < 25)
        {
          op.kind = Kind::Declare;
          op.scripted = rng.Chance (50);
          // The handle is drawn even when `scripted` is false, in which case Declare ignores it.
          // The ranges are 500..599, exactly 0, and -1..-5.
          const int sign = rng.Below (3);  /* above, at, below 0 */
          op.handle = sign == 0 ? 500 + rng.Below (100) : sign == 1 ? 0 : -1 - rng.Below (5);
        }
      else if (roll < 40)
        op.kind = Kind::Undeclare;
      else if (roll < 60)
        {
          op.kind = Kind::Dispatch;
          op.fault = static_cast<Fault> (rng.Below (6));
        }
      else if (roll < 88)
        {
          op.kind = Kind::DispatchList;
          // Lengths 0..5 cover the empty list, odd lengths and up to two pairs.
          op.n_values = rng.Below (6);
          op.fault = static_cast<Fault> (rng.Below (6));
          // The refused pair may lie beyond the end of the list. With n_values 4 and fault_pair 2,
          // pairs 0 and 1 are accepted, the refusal is never reached and the dispatch is expected
          // to succeed.
          op.fault_pair = rng.Below (3);
          op.location = static_cast<Location> (rng.Below (3));
        }
      else if (roll < 97)
        {
          op.kind = Kind::ReplaceSlot;
          op.slot = static_cast<Slot> (rng.Below (4));
          // Out of ten, five restore the default, three install a replacement and two clear the
          // slot, so the default code still gets a good share of the steps.
          const int impl = rng.Below (10);
          op.impl = impl < 5 ? Impl::Default : impl < 8 ? Impl::Replacement : Impl::Empty;
        }
      else
        {
          op.kind = Kind::Reinit;
          op.storage = rng.Chance (50) ? Storage::Embedded : Storage::Heap;
        }
      ops.push_back (op);
    }
  return ops;
}

/* ---- Replacement slots ----------------------------------------------------- */

/* What the replacement slots were called with, as text. One runner is active
 * at a time. */
std::vector<std::string> *g_slot_calls;

// Answers TRUE for odd ids and FALSE for even ones, which lets Declare check that the slot's
// result is passed on: -7 gives TRUE, 42 gives FALSE. It touches neither the host nor the table,
// so the model expects both unchanged.
gboolean
replacement_declare (HalvixPlugin *, int id, gpointer, gpointer)
{
  g_slot_calls->push_back ("slot declare " + std::to_string (id));
  return (id & 1) != 0;
}

void
replacement_undeclare (HalvixPlugin *, int id)
{
  g_slot_calls->push_back ("slot undeclare " + std::to_string (id));
}

void
replacement_dispatch (HalvixPlugin *, int id, gpointer first, gpointer second)
{
  g_slot_calls->push_back ("slot dispatch " + std::to_string (id) + " " +
                           std::to_string (GPOINTER_TO_INT (first)) + " " +
                           std::to_string (GPOINTER_TO_INT (second)));
}

// Succeeds without looking at the error location, so DispatchList can check that an error held
// there survives a replaced slot.
gboolean
replacement_dispatch_list (HalvixPlugin *, int id, GList *list, GError **)
{
  g_slot_calls->push_back ("slot list " + std::to_string (id) + " " +
                           std::to_string (g_list_length (list)));
  return TRUE;
}

/* ---- The runner ------------------------------------------------------------ */

/* A plugin placed at the start of a record of the implementation's. */
struct Embedding {
  HalvixPlugin base;
  // Sits behind the plugin record, where a write past its end would land. Reinit checks it after
  // deinit and again after an in-place init.
  guint64      canary;
};
constexpr guint64 kCanary = 0x0123456789abcdefULL;

// The first mismatch of a run. `step` counts from 0, so the failing prefix has step + 1 ops.
struct Outcome {
  size_t      step;
  std::string message;
};

class Runner {
 public:
  // The slot record is connected before the plugin exists, and SetUp comes last because it needs
  // producer_ref_ filled in.
  Runner () : producer_ (evhost_producer_new ()), producer_ref_ (producer_)
  {
    g_slot_calls = &slot_calls_;
    SetUp (Storage::Embedded);
  }

  ~Runner ()
  {
    // The order matters. Tearing down a plugin with declared ids can still reach the host or a
    // replacement undeclare slot, so both the producer and g_slot_calls must outlive it.
    TearDown ();
    evhost_producer_free (producer_);
    g_slot_calls = nullptr;
  }

  Runner (const Runner &) = delete;
  Runner &operator= (const Runner &) = delete;

  /* Runs the first @n ops; the first mismatch, if any. */
  static std::optional<Outcome> Run (const std::vector<Op> &ops, size_t n)
  {
    // A fresh runner gives each run a new host, an empty table and handles counting from 1 again,
    // so the result depends on the ops alone.
    Runner runner;
    for (size_t i = 0; i < n; i++)
      {
        std::string message = runner.Step (ops[i]);
        // Stops at once: after a mismatch plugin and model have diverged, and later differences
        // would only be consequences of the first.
        if (!message.empty ())
          return Outcome{ i, message };
      }
    return std::nullopt;
  }

 private:
  /* ---- Plugin lifecycle ---- */

  void SetUp (Storage storage)
  {
    storage_ = storage;
    if (storage == Storage::Embedded)
      {
        /* Init must ignore whatever the storage held. */
        std::memset (&embedding_.base, 0xa5, sizeof embedding_.base);
        // Written before init, so that the check in Reinit also covers init itself.
        embedding_.canary = kCanary;
        halvix_plugin_init (&embedding_.base, &producer_ref_);
        plugin_ = &embedding_.base;
      }
    else
      plugin_ = halvix_plugin_new (&producer_ref_);
    // Keeps the function pointers that init installed, which ReplaceSlot needs to put a default
    // back. Only the slots of this copy are used; its table pointer belongs to the live plugin.
    defaults_ = *plugin_;
    // A new plugin starts with no ids and with default slots. next_handle_ is left alone, because
    // the producer outlives the plugin and goes on counting.
    table_.clear ();
    std::fill (std::begin (impl_), std::end (impl_), Impl::Default);
  }

  // Used by the destructor. Reinit releases the plugin itself, since it inspects the embedded
  // record between deinit and the next init.
  void TearDown ()
  {
    if (storage_ == Storage::Embedded)
      halvix_plugin_deinit (plugin_);
    else
      halvix_plugin_destroy (plugin_);
    plugin_ = nullptr;
  }

  /* ---- One step: run it on both, then compare ---- */

  std::string Step (const Op &op)
  {
    expected_calls_.clear ();
    expected_slot_calls_.clear ();
    slot_calls_.clear ();
    evhost_producer_clear_calls (producer_);
    prepared_ = nullptr;
    location_ = nullptr;

    std::string message;
    switch (op.kind)
      {
      case Kind::Declare: message = Declare (op); break;
      case Kind::Undeclare: Undeclare (op); break;
      case Kind::Dispatch: Dispatch (op); break;
      case Kind::DispatchList: message = DispatchList (op); break;
      case Kind::ReplaceSlot: ReplaceSlot (op); break;
      case Kind::Reinit: message = Reinit (op); break;
      }
    // A scripted answer may not have been consumed, for example a prepare failure for an id that
    // was never declared. Left in place, it would hit a later step that the model expects to
    // succeed.
    evhost_script_clear (producer_);

    if (message.empty ())
      message = CompareCalls (op.kind == Kind::Reinit);
    if (message.empty ())
      message = CompareTable ();
    return message;
  }

  std::string Declare (const Op &op)
  {
    // The answer has to be queued before the call that consumes it.
    if (op.scripted)
      evhost_script (producer_, EVHOST_CALL_REGISTER, op.handle);
    const gboolean result =
        halvix_plugin_declare_event (plugin_, op.id, GINT_TO_POINTER (op.value),
                                     GINT_TO_POINTER (op.value + 1));
    gboolean expected = FALSE;
    switch (impl_[int (Slot::Declare)])
      {
      case Impl::Default:
        {
          // The model's counter moves only when the host really chooses a handle. Two unscripted
          // declares with a scripted 0 between them get 1 and 2.
          const int handle = op.scripted ? op.handle : next_handle_++;
          Expect ("register " + std::to_string (op.value) + " " + std::to_string (op.value + 1) +
                  " -> " + std::to_string (handle));
          // Whatever the host returned is stored, 0 and negative handles included, and it
          // overwrites an earlier handle for the same id without an undeclare call.
          table_[op.id] = handle;
          // Any handle other than 0 counts as success here, so -3 gives TRUE, although
          // CompareTable then expects event_declared to say FALSE for that id.
          expected = handle != 0;
          break;
        }
      case Impl::Replacement:
        expected_slot_calls_.push_back ("slot declare " + std::to_string (op.id));
        expected = (op.id & 1) != 0;
        break;
      case Impl::Empty:
        break;
      }
    if (result != expected)
      return "declare returned " + std::to_string (result) + ", expected " +
             std::to_string (expected);
    return {};
  }

  void Undeclare (const Op &op)
  {
    halvix_plugin_undeclare_event (plugin_, op.id);
    if (impl_[int (Slot::Undeclare)] == Impl::Replacement)
      expected_slot_calls_.push_back ("slot undeclare " + std::to_string (op.id));
    // With a replaced or empty slot the default code does not run, so the entry stays in the
    // model's table.
    if (impl_[int (Slot::Undeclare)] != Impl::Default)
      return;
    const auto it = table_.find (op.id);
    // An entry holding 0 causes no host call and also stays in the table. A negative handle is
    // undeclared and removed like a positive one.
    if (it == table_.end () || it->second == 0)
      return;
    Expect ("undeclare " + std::to_string (it->second));
    table_.erase (it);
  }

  // Queues the host's answers for one dispatch. They are consumed in order, so a refusal at pair 2
  // needs two acceptances in front of it: 1, 1, 0.
  void ScriptDispatchFault (Fault fault, int refused_pair)
  {
    switch (fault)
      {
      case Fault::None: break;
      case Fault::Prepare: evhost_script (producer_, EVHOST_CALL_PREPARE, 0); break;
      case Fault::SetValue:
        for (int i = 0; i < refused_pair; i++)
          evhost_script (producer_, EVHOST_CALL_SET_VALUE, 1);
        evhost_script (producer_, EVHOST_CALL_SET_VALUE, 0);
        break;
      case Fault::SendZero: evhost_script (producer_, EVHOST_CALL_SEND, 0); break;
      case Fault::SendError:
        evhost_script_send_error (producer_, 0, G_IO_ERROR, G_IO_ERROR_BUSY, "host is busy");
        break;
      case Fault::SendSeven: evhost_script (producer_, EVHOST_CALL_SEND, 7); break;
      }
  }

  // The list form is expected to return the host's send result unchanged. The odd value 7 shows
  // whether it gets normalized to TRUE on the way.
  static int SendResult (Fault fault)
  {
    return fault == Fault::SendZero || fault == Fault::SendError ? 0
           : fault == Fault::SendSeven                           ? 7
                                                                 : 1;
  }

  /* The handle the dispatch defaults find; 0 for an absent id. */
  int Handle (int id) const
  {
    const auto it = table_.find (id);
    return it == table_.end () ? 0 : it->second;
  }

  void Dispatch (const Op &op)
  {
    // The single form carries one pair, so a refusal can only concern pair 0.
    const int refused_pair = 0;
    ScriptDispatchFault (op.fault, refused_pair);
    halvix_plugin_dispatch_event (plugin_, op.id, GINT_TO_POINTER (op.value),
                                  GINT_TO_POINTER (op.value + 1));
    // The function under test returns nothing, so the recorded calls are the only evidence of what
    // it did.
    switch (impl_[int (Slot::Dispatch)])
      {
      case Impl::Default: break;
      case Impl::Replacement:
        expected_slot_calls_.push_back ("slot dispatch " + std::to_string (op.id) + " " +
                                        std::to_string (op.value) + " " +
                                        std::to_string (op.value + 1));
        return;
      case Impl::Empty: return;
      }
    const int handle = Handle (op.id);
    // An absent id, a stored 0 and a negative handle all end here, with no host call at all.
    if (handle <= 0)
      return;
    if (op.fault == Fault::Prepare)
      {
        // No event came back, so neither a send nor a free may follow.
        Expect ("prepare " + std::to_string (handle) + " -> NULL");
        return;
      }
    /* The single form sends whether or not the host took the pair. */
    Expect ("prepare " + std::to_string (handle));
    Expect ("set " + std::to_string (op.value) + " " + std::to_string (op.value + 1));
    Expect ("send NULL");
    Expect ("free");
  }

  // Works out result, error and host calls for one list dispatch. The model tests the conditions
  // in the same order the plugin must, since several can hold at once and the first decides the
  // error.
  std::string DispatchList (const Op &op)
  {
    GList *list = nullptr;
    // Prepending from the last value backwards leaves the list in ascending order: value, value +
    // 1 and so on. With n_values 0 it stays NULL.
    for (int i = op.n_values - 1; i >= 0; i--)
      list = g_list_prepend (list, GINT_TO_POINTER (op.value + i));
    GError *error = nullptr;
    if (op.location == Location::Holding)
      error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "an earlier error");
    // DescribeCall compares this address with the one the host receives, which proves that the
    // caller's own location is handed through.
    GError **location = op.location == Location::None ? nullptr : &error;
    location_ = location;

    ScriptDispatchFault (op.fault, op.fault_pair);
    const gboolean result = halvix_plugin_dispatch_event_list (plugin_, op.id, list, location);

    /* Expected result and error: domain, code and message, or none. */
    gboolean expected = FALSE;
    GQuark domain = 0;
    int code = 0;
    const char *text = nullptr;
    const bool located = location != nullptr;
    // Notes the expected plugin error, but only when there is a location to put it in. `expected`
    // remains FALSE either way.
    const auto fail = [&] (int c, const char *m) {
      if (located)
        {
          domain = HALVIX_PLUGIN_ERROR;
          code = c;
          text = m;
        }
    };

    switch (impl_[int (Slot::DispatchList)])
      {
      case Impl::Replacement:
        expected_slot_calls_.push_back ("slot list " + std::to_string (op.id) + " " +
                                        std::to_string (op.n_values));
        // A replacement returns TRUE and an empty slot FALSE, and both leave the error alone,
        // hence the shared branch below.
        expected = TRUE;
        [[fallthrough]];
      case Impl::Empty:
        /* The slot is not the default: a held error stays where it was. */
        if (op.location == Location::Holding)
          {
            domain = G_IO_ERROR;
            code = G_IO_ERROR_FAILED;
            text = "an earlier error";
          }
        break;
      case Impl::Default:
        {
          const int handle = Handle (op.id);
          // A held error is reported first and is expected to be replaced by the plugin's own one.
          // Next comes the length: a list of 3 for an undeclared id gives the invalid-list error,
          // not the missing-id one.
          if (op.location == Location::Holding)
            fail (HALVIX_PLUGIN_ERROR_ALREADY_SET, "Error object already set");
          else if (op.n_values % 2 != 0)
            fail (HALVIX_PLUGIN_ERROR_INVALID_LIST, "List must contain value/key pairs");
          else if (handle == 0)
            fail (HALVIX_PLUGIN_ERROR_FAILED, "Id not found in hash_table");
          else if (handle < 0)
            ;  /* a refused declaration: FALSE without a reason */
          else if (op.fault == Fault::Prepare)
            {
              Expect ("prepare " + std::to_string (handle) + " -> NULL");
              fail (HALVIX_PLUGIN_ERROR_FAILED, "Prepare_event returned NULL");
            }
          else
            {
              Expect ("prepare " + std::to_string (handle));
              const int n_pairs = op.n_values / 2;
              bool refused = false;
              // The refused pair itself is still a recorded call. With n_values 4 and fault_pair
              // 0, one set is expected and the second pair is never offered.
              for (int i = 0; i < n_pairs && !refused; i++)
                {
                  Expect ("set " + std::to_string (op.value + 2 * i) + " " +
                          std::to_string (op.value + 2 * i + 1));
                  refused = op.fault == Fault::SetValue && i == op.fault_pair;
                }
              if (refused)
                fail (HALVIX_PLUGIN_ERROR_FAILED, "Set value returned NULL");
              else
                {
                  // An empty list reaches this point without any set, so an event with no values
                  // is still sent.
                  Expect (located ? "send loc" : "send NULL");
                  expected = SendResult (op.fault);
                  if (op.fault == Fault::SendError && located)
                    {
                      domain = G_IO_ERROR;
                      code = G_IO_ERROR_BUSY;
                      text = "host is busy";
                    }
                }
              // Once prepared, the event must be released on each path, after a refused pair as
              // well as after a send.
              Expect ("free");
            }
          break;
        }
      }

    std::string message;
    // The result is compared as an integer, not as a truth value, so 7 and 1 count as different.
    if (result != expected)
      message = "list dispatch returned " + std::to_string (result) + ", expected " +
                std::to_string (expected);
    else if (text == nullptr && error != nullptr)
      message = std::string ("unexpected error: ") + error->message;
    else if (text != nullptr &&
             (error == nullptr || error->domain != domain || error->code != code ||
              std::strcmp (error->message, text) != 0))
      message = std::string ("expected error \"") + text + "\", got " +
                (error != nullptr ? std::string ("\"") + error->message + "\"" : "none");
    // The message above copies the error text, so the error can go only now. The list belongs to
    // this test, and the dispatch must leave it intact for this free.
    g_clear_error (&error);
    g_list_free (list);
    return message;
  }

  // Writes straight into the plugin record, as a user of the public struct would. An empty slot is
  // a NULL pointer, which the dispatching functions must tolerate.
  void ReplaceSlot (const Op &op)
  {
    const bool dflt = op.impl == Impl::Default, repl = op.impl == Impl::Replacement;
    switch (op.slot)
      {
      case Slot::Declare:
        plugin_->declare_event = dflt ? defaults_.declare_event
                                 : repl ? replacement_declare : nullptr;
        break;
      case Slot::Undeclare:
        plugin_->undeclare_event = dflt ? defaults_.undeclare_event
                                   : repl ? replacement_undeclare : nullptr;
        break;
      case Slot::Dispatch:
        plugin_->dispatch_event = dflt ? defaults_.dispatch_event
                                  : repl ? replacement_dispatch : nullptr;
        break;
      case Slot::DispatchList:
        plugin_->dispatch_event_list = dflt ? defaults_.dispatch_event_list
                                       : repl ? replacement_dispatch_list : nullptr;
        break;
      }
    // The operation methods read this to know which behaviour to expect, so it has to change
    // together with the plugin's slot.
    impl_[int (op.slot)] = op.impl;
  }

  std::string Reinit (const Op &op)
  {
    /* Deinit runs the undeclare slot once for every id in the table, in the
     * table's order (CompareCalls sorts both sides). */
    for (const auto &[id, handle] : table_)
      switch (impl_[int (Slot::Undeclare)])
        {
        case Impl::Default:
          if (handle != 0)
            Expect ("undeclare " + std::to_string (handle));
          break;
        case Impl::Replacement:
          expected_slot_calls_.push_back ("slot undeclare " + std::to_string (id));
          break;
        case Impl::Empty:
          break;
        }

    std::string message;
    // storage_ describes the plugin being released, op.storage the one to be created. Only the
    // embedded record can be inspected afterwards, since destroy gives up the heap one.
    if (storage_ == Storage::Embedded)
      {
        halvix_plugin_deinit (plugin_);
        const HalvixPlugin &p = embedding_.base;
        if (p.producer != nullptr || p.events != nullptr || p.declare_event != nullptr ||
            p.undeclare_event != nullptr || p.dispatch_event != nullptr ||
            p.dispatch_event_list != nullptr)
          message = "deinit left a member set";
        else if (embedding_.canary != kCanary)
          message = "deinit wrote past the plugin record";
      }
    else
      halvix_plugin_destroy (plugin_);
    plugin_ = nullptr;

    // Done even when a check has already failed, so that the destructor finds a live plugin to
    // tear down.
    SetUp (op.storage);
    if (message.empty () && storage_ == Storage::Embedded && embedding_.canary != kCanary)
      message = "init wrote past the plugin record";
    if (message.empty () && plugin_->producer != producer_)
      message = "init did not copy the producer";
    return message;
  }

  /* ---- Comparison ---- */

  void Expect (std::string call) { expected_calls_.push_back (std::move (call)); }

  // Turns a recorded call into the text form used by Expect. It remembers the event of the latest
  // prepare in prepared_, so calls must be described in the order they were made, before any
  // sorting.
  std::string DescribeCall (const EvhostCall &call)
  {
    const auto num = [] (gpointer p) { return std::to_string (GPOINTER_TO_INT (p)); };
    // Expected strings never carry a tail, so any mark added here makes the comparison fail and
    // names the reason in the output.
    std::string tail;
    if (call.kind == EVHOST_CALL_SET_VALUE || call.kind == EVHOST_CALL_SEND ||
        call.kind == EVHOST_CALL_FREE)
      {
        if (!call.valid_event)
          tail += " BAD";
        else if (call.event != prepared_)
          tail += " OTHER";
      }
    if ((call.kind == EVHOST_CALL_REGISTER || call.kind == EVHOST_CALL_UNDECLARE ||
         call.kind == EVHOST_CALL_PREPARE || call.kind == EVHOST_CALL_SEND) &&
        call.producer != producer_)
      tail += " PRODUCER?";
    switch (call.kind)
      {
      case EVHOST_CALL_REGISTER:
        return "register " + num (call.arg1) + " " + num (call.arg2) + " -> " +
               std::to_string (call.result) + tail;
      case EVHOST_CALL_UNDECLARE:
        return "undeclare " + std::to_string (call.handle) + tail;
      case EVHOST_CALL_PREPARE:
        // A failed prepare stores NULL, so a later set, send or free in the same step cannot match
        // an old event.
        prepared_ = call.event;
        return "prepare " + std::to_string (call.handle) + (call.event ? "" : " -> NULL") + tail;
      case EVHOST_CALL_SET_VALUE:
        return "set " + num (call.arg1) + " " + num (call.arg2) + tail;
      case EVHOST_CALL_SEND:
        return std::string ("send ") +
               (call.error == nullptr       ? "NULL"
                : call.error == location_   ? "loc"
                                            : "other") +
               tail;
      case EVHOST_CALL_FREE:
        return "free" + tail;
      }
    return "?";
  }

  static std::string Join (const std::vector<std::string> &calls)
  {
    std::string out = "[";
    for (size_t i = 0; i < calls.size (); i++)
      out += (i ? ", " : "") + calls[i];
    return out + "]";
  }

  std::string CompareCalls (bool any_order)
  {
    std::vector<std::string> calls;
    // The host's record is read once per step; a second pass would meet a changed prepared_.
    for (guint i = 0; i < evhost_producer_n_calls (producer_); i++)
      calls.push_back (DescribeCall (*evhost_producer_call (producer_, i)));
    std::vector<std::string> expected = expected_calls_;
    std::vector<std::string> slot_calls = slot_calls_;
    std::vector<std::string> expected_slot = expected_slot_calls_;
    // Needed for re-init alone: the model walks a sorted map while the plugin walks a hash table.
    // Elsewhere the order of calls is part of the check.
    if (any_order)
      {
        std::sort (calls.begin (), calls.end ());
        std::sort (expected.begin (), expected.end ());
        std::sort (slot_calls.begin (), slot_calls.end ());
        std::sort (expected_slot.begin (), expected_slot.end ());
      }
    if (calls != expected)
      return "host calls " + Join (calls) + ", expected " + Join (expected);
    if (slot_calls != expected_slot)
      return "slot calls " + Join (slot_calls) + ", expected " + Join (expected_slot);
    // Counts events that were prepared and never released, which must be none at the end of each
    // step.
    if (evhost_producer_live_events (producer_) != 0)
      return "an event was not freed";
    return {};
  }

  std::string CompareTable ()
  {
    if (plugin_->events == nullptr)
      return "the live plugin has no table";
    // Equal sizes plus the presence of each model id below mean that the plugin holds no extra
    // ids.
    if (g_hash_table_size (plugin_->events) != table_.size ())
      return "table holds " + std::to_string (g_hash_table_size (plugin_->events)) +
             " ids, expected " + std::to_string (table_.size ());
    for (const auto &[id, handle] : table_)
      {
        gpointer value = nullptr;
        // The extended lookup tells a stored 0 from a missing key, which a plain lookup returns
        // alike as NULL.
        if (!g_hash_table_lookup_extended (plugin_->events, GINT_TO_POINTER (id), nullptr,
                                           &value))
          return "id " + std::to_string (id) + " is missing from the table";
        if (GPOINTER_TO_INT (value) != handle)
          return "id " + std::to_string (id) + " holds handle " +
                 std::to_string (GPOINTER_TO_INT (value)) + ", expected " +
                 std::to_string (handle);
      }
    // Probes the whole id pool, so ids that were never declared are covered too. The result must
    // be exactly 0 or 1, because it is compared with a bool.
    for (const int id : kIds)
      if (halvix_plugin_event_declared (plugin_, id) != (Handle (id) > 0))
        return "event_declared (" + std::to_string (id) + ") disagrees with the model";
    return {};
  }

  // Must stay declared before producer_ref_, whose initializer reads it.
  EvhostProducer          *producer_;
  gpointer                 producer_ref_;
  Embedding                embedding_ = {};
  HalvixPlugin            *plugin_ = nullptr;
  Storage                  storage_ = Storage::Embedded;
  HalvixPlugin             defaults_ = {};  /* the slots init installed */

  /* The model: the table, the stand-in's next handle, the slots. */
  std::map<int, int>       table_;
  // Mirrors the host's own counter for the lifetime of the producer, across re-inits.
  int                      next_handle_ = 1;
  // Indexed by Slot; says which implementation each plugin slot holds now.
  Impl                     impl_[4] = {};

  std::vector<std::string> expected_calls_;
  std::vector<std::string> expected_slot_calls_;
  std::vector<std::string> slot_calls_;
  gpointer                 prepared_ = nullptr;
  GError                 **location_ = nullptr;
};

/* ---- Shrinking -------------------------------------------------------------- */

/* Removes chunks of ops, halving the chunk size, as long as the rest still
 * fails; the result is a short sequence that shows the fault. */
std::vector<Op>
Reduce (std::vector<Op> ops)
{
  // Caps the number of re-runs, because each candidate is replayed from its first op. When it runs
  // out, the sequence found so far is returned.
  int budget = 2000;
  for (size_t chunk = std::max<size_t> (ops.size () / 2, 1); chunk >= 1 && budget > 0;
       chunk /= 2)
    {
      for (size_t start = 0; start < ops.size () && budget > 0;)
        {
          // Everything except the ops from start to start + chunk. The end is clamped, so the last
          // chunk may be shorter.
          std::vector<Op> candidate (ops.begin (), ops.begin () + start);
          candidate.insert (candidate.end (),
                            ops.begin () + std::min (start + chunk, ops.size ()), ops.end ());
          budget--;
          // Any mismatch counts as failing, even one with another message than the original. An
          // empty candidate is not tried, so at least one op remains.
          if (!candidate.empty () && Runner::Run (candidate, candidate.size ()))
            ops = std::move (candidate);
          else
            start += chunk;
        }
      if (chunk == 1)
        break;
    }
  return ops;
}

std::string
Report (guint64 seed, const std::vector<Op> &ops, const Outcome &outcome)
{
  /* The first failing step fixes the shortest failing prefix: every prefix
   * is checked after each of its steps. Re-running it confirms that the
   * failure depends on nothing but the sequence. */
  const size_t prefix = outcome.step + 1;
  const std::vector<Op> failing (ops.begin (), ops.begin () + prefix);
  // For a failure at step 0 this runs no ops at all, which passes.
  const bool shorter_passes = !Runner::Run (failing, prefix - 1);
  const bool reproduces = Runner::Run (failing, prefix).has_value ();

  std::string out = "seed " + std::to_string (seed) + " (HALVIX_SEED=" +
                    std::to_string (seed) + "): step " + std::to_string (outcome.step) +
                    ": " + outcome.message + "\nshortest failing prefix: " +
                    std::to_string (prefix) + " steps" +
                    (reproduces && shorter_passes ? "" : " (does not reproduce alone)") +
                    "; reduced to:\n";
  const std::vector<Op> reduced = Reduce (failing);
  for (size_t i = 0; i < reduced.size (); i++)
    out += "  " + std::to_string (i) + ": " + reduced[i].Describe () + "\n";
  // Replayed to show the message of the reduced sequence, which may differ from the one at the top
  // of the report.
  if (const auto last = Runner::Run (reduced, reduced.size ()))
    out += "  fails with: " + last->message + "\n";
  return out;
}

/* ---- Seeds ------------------------------------------------------------------ */

constexpr guint64 kFixedSeed = 20261222;
constexpr int kRandomSeeds = 3;

// Unset and empty both mean "use the default". Text that does not parse as a whole decimal number
// also falls back to the default, but marks the test as failed, so a typo does not go unnoticed.
std::optional<guint64>
EnvNumber (const char *name)
{
  const char *text = g_getenv (name);
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT64, &value, nullptr))
    {
      ADD_FAILURE () << name << " is not a number: " << text;
      return std::nullopt;
    }
  return value;
}

std::vector<guint64>
Seeds ()
{
  // A given seed replaces the whole list, so a reproduction runs nothing else.
  if (const auto seed = EnvNumber ("HALVIX_SEED"))
    return { *seed };
  std::vector<guint64> seeds = { kFixedSeed };
  std::random_device device;
  for (int i = 0; i < kRandomSeeds; i++)
    seeds.push_back ((static_cast<guint64> (device ()) << 32) | device ());
  return seeds;
}

TEST (PluginCoreModel, RandomSequencesMatchTheModel)
{
  const int steps = static_cast<int> (EnvNumber ("HALVIX_MODEL_STEPS").value_or (10000));
  int total = 0;
  for (const guint64 seed : Seeds ())
    {
      /* Printed first, so that even a crash names its seed. */
      std::printf ("seed %" G_GUINT64_FORMAT ", %d steps\n", seed, steps);
      // Output still in the buffer would be lost if the process aborted.
      std::fflush (stdout);
      const std::vector<Op> ops = Generate (seed, steps);
      // A failing seed is reported without ending the loop, so the remaining seeds still run.
      if (const auto outcome = Runner::Run (ops, ops.size ()))
        ADD_FAILURE () << Report (seed, ops, *outcome);
      total += steps;
    }
  std::printf ("%d steps compared with the model\n", total);
  RecordProperty ("steps", total);
}

}  // namespace
