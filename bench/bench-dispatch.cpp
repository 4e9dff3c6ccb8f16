/* Dispatch and declared-event lookups, each beside the same work done by
 * hand: one hash lookup and the host calls.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-paired.h"

#include <halvix.h>
#include <evhost.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

/* ---- Fixtures ----------------------------------------------------------- */

/* A fast-mode producer and a plugin with ids 0..n-1 declared, next to a
 * hand-kept table with the same ids and handles. Built once per size and
 * kept for the run: a million declarations take a while. */
struct Declared {
  EvhostProducer *producer = nullptr;
  HalvixPlugin   *plugin = nullptr;
  GHashTable     *by_hand = nullptr;
  int             n = 0;

  explicit Declared (int n_ids) : n (n_ids)
  {
    producer = evhost_producer_new ();
    evhost_producer_set_recording (producer, FALSE);
    gpointer ref = producer;
    plugin = halvix_plugin_new (&ref);
    by_hand = g_hash_table_new (g_direct_hash, g_direct_equal);
    for (int id = 0; id < n; id++)
      {
        halvix_plugin_declare_event (plugin, id, const_cast<char *> ("bench"), nullptr);
        const int handle = event_producer_register_list (producer, const_cast<char *> ("bench"),
                                                         nullptr);
        g_hash_table_insert (by_hand, GINT_TO_POINTER (id), GINT_TO_POINTER (handle));
      }
  }
  ~Declared ()
  {
    g_hash_table_destroy (by_hand);
    halvix_plugin_destroy (plugin);
    evhost_producer_free (producer);
  }
  Declared (const Declared &) = delete;
  Declared &operator= (const Declared &) = delete;
};

Declared &
declared (int n)
{
  static std::map<int, std::unique_ptr<Declared>> cache;
  auto &slot = cache[n];
  if (!slot)
    slot = std::make_unique<Declared> (n);
  return *slot;
}

/* The ids a benchmark asks for: a few hot ids spread over the whole
 * range (what a plugin with many declarations dispatches over and over),
 * or ids drawn at random from the whole range (every lookup a likely
 * cache miss once the table outgrows the caches). */
constexpr size_t kHotIds = 16;
constexpr size_t kRandomIds = 1 << 16;

std::vector<int>
hot_ids (int n)
{
  std::vector<int> ids (kHotIds);
  for (size_t i = 0; i < kHotIds; i++)
    ids[i] = static_cast<int> ((static_cast<long long> (n) * static_cast<long long> (i)) /
                               static_cast<long long> (kHotIds));
  return ids;
}

std::vector<int>
random_ids (int n)
{
  std::mt19937 gen (12345);
  std::uniform_int_distribution<int> pick (0, n - 1);
  std::vector<int> ids (kRandomIds);
  for (auto &id : ids)
    id = pick (gen);
  return ids;
}

/* Keys and values of an event, as a plugin hands them over. */
char kKeys[8][8] = { "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7" };
char kValues[8][8] = { "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7" };

/* A list of n pairs, built as a plugin builds one. */
struct PairList {
  GList *head = nullptr;

  explicit PairList (int n_pairs)
  {
    for (int i = n_pairs - 1; i >= 0; i--)
      head = g_list_prepend (g_list_prepend (head, kValues[i]), kKeys[i]);
  }
  ~PairList () { g_list_free (head); }
  PairList (const PairList &) = delete;
  PairList &operator= (const PairList &) = delete;
};

/* ---- The same work by hand ---------------------------------------------- */

/* What a plugin writes without the library: it knows its own list is
 * made of pairs, so it does not check. */
gboolean
by_hand_dispatch_list (GHashTable *events, void *producer, int id, GList *list, GError **error)
{
  const int handle = GPOINTER_TO_INT (g_hash_table_lookup (events, GINT_TO_POINTER (id)));
  if (handle <= 0)
    return FALSE;
  void *event = event_producer_prepare_event (producer, handle);
  if (event == nullptr)
    return FALSE;
  for (GList *l = list; l != nullptr && l->next != nullptr; l = l->next->next)
    if (event_set_value (event, l->data, l->next->data) == 0)
      {
        event_free (event);
        return FALSE;
      }
  const int result = event_producer_send_event (producer, event, error);
  event_free (event);
  return result;
}

void
by_hand_dispatch (GHashTable *events, void *producer, int id, gpointer first, gpointer second)
{
  const int handle = GPOINTER_TO_INT (g_hash_table_lookup (events, GINT_TO_POINTER (id)));
  if (handle <= 0)
    return;
  void *event = event_producer_prepare_event (producer, handle);
  if (event == nullptr)
    return;
  event_set_value (event, first, second);
  event_producer_send_event (producer, event, nullptr);
  event_free (event);
}

gboolean
by_hand_declared (GHashTable *events, int id)
{
  return GPOINTER_TO_INT (g_hash_table_lookup (events, GINT_TO_POINTER (id))) > 0;
}

/* ---- Paired runs -------------------------------------------------------- */

constexpr int kBatch = 512;

/* Batches of kBatch calls of each side, alternating, until the benchmark
 * has had its time; the counters are nanoseconds per call. */
template <typename Library, typename Baseline>
void
run_batches (benchmark::State &state, Library library, Baseline baseline)
{
  static unsigned turn;
  bench::Paired paired (state, &turn);
  for (auto _ : state)
    paired.round ([&] { return bench::ns_per_call (library, kBatch); },
                  [&] { return bench::ns_per_call (baseline, kBatch); });
}

void
check_sent (benchmark::State &state, EvhostProducer *producer, guint64 before, guint64 expected)
{
  if (evhost_producer_sent_events (producer) - before != expected)
    state.SkipWithError ("not every dispatch reached the host");
}

guint64
dispatches (const benchmark::State &state, int sides)
{
  return static_cast<guint64> (state.iterations ()) * kBatch * static_cast<guint64> (sides);
}

/* ---- Dispatch: list form and single form -------------------------------- */

constexpr int kDispatchId = 7;

void
BM_DispatchList (benchmark::State &state)
{
  Declared &d = declared (10);
  PairList pairs (static_cast<int> (state.range (0)));
  const guint64 before = evhost_producer_sent_events (d.producer);
  run_batches (
      state,
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (
            halvix_plugin_dispatch_event_list (d.plugin, kDispatchId, pairs.head, &error));
      },
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (
            by_hand_dispatch_list (d.by_hand, d.producer, kDispatchId, pairs.head, &error));
      });
  check_sent (state, d.producer, before, dispatches (state, 2));
}

void
BM_DispatchSingle (benchmark::State &state)
{
  Declared &d = declared (10);
  const guint64 before = evhost_producer_sent_events (d.producer);
  run_batches (
      state, [&] { halvix_plugin_dispatch_event (d.plugin, kDispatchId, kKeys[0], kValues[0]); },
      [&] { by_hand_dispatch (d.by_hand, d.producer, kDispatchId, kKeys[0], kValues[0]); });
  check_sent (state, d.producer, before, dispatches (state, 2));
}

/* The baseline against itself: how far apart two runs of the same code
 * land on this machine. */
void
BM_DispatchListNoise (benchmark::State &state)
{
  Declared &d = declared (10);
  PairList pairs (static_cast<int> (state.range (0)));
  const auto by_hand = [&] {
    GError *error = nullptr;
    benchmark::DoNotOptimize (
        by_hand_dispatch_list (d.by_hand, d.producer, kDispatchId, pairs.head, &error));
  };
  run_batches (state, by_hand, by_hand);
}

BENCHMARK (BM_DispatchList)->Arg (0)->Arg (2)->Arg (8);
BENCHMARK (BM_DispatchSingle);
BENCHMARK (BM_DispatchListNoise)->Arg (8);

/* ---- Many declared ids -------------------------------------------------- */

/* Cycles through ids: hot ones, or random ones. */
class IdCycle {
 public:
  explicit IdCycle (std::vector<int> ids) : ids_ (std::move (ids)), mask_ (ids_.size () - 1) {}
  int next () { return ids_[i_++ & mask_]; }

 private:
  std::vector<int> ids_;
  size_t           mask_;
  size_t           i_ = 0;
};

/* The library's lookup against the same hash lookup on the plugin's own
 * table, by hand. */
template <bool kRandom>
void
BM_EventDeclared (benchmark::State &state)
{
  Declared &d = declared (static_cast<int> (state.range (0)));
  IdCycle library (kRandom ? random_ids (d.n) : hot_ids (d.n));
  IdCycle by_hand (kRandom ? random_ids (d.n) : hot_ids (d.n));
  run_batches (
      state,
      [&] { benchmark::DoNotOptimize (halvix_plugin_event_declared (d.plugin, library.next ())); },
      [&] { benchmark::DoNotOptimize (by_hand_declared (d.plugin->events, by_hand.next ())); });
}

/* The library with n declared ids against the library with 10. */
void
BM_EventDeclaredFlat (benchmark::State &state)
{
  Declared &many = declared (static_cast<int> (state.range (0)));
  Declared &few = declared (10);
  IdCycle many_ids (hot_ids (many.n));
  IdCycle few_ids (hot_ids (few.n));
  run_batches (
      state,
      [&] { benchmark::DoNotOptimize (halvix_plugin_event_declared (many.plugin, many_ids.next ())); },
      [&] { benchmark::DoNotOptimize (halvix_plugin_event_declared (few.plugin, few_ids.next ())); });
}

void
BM_DispatchManyIds (benchmark::State &state)
{
  Declared &d = declared (static_cast<int> (state.range (0)));
  IdCycle library (hot_ids (d.n));
  IdCycle by_hand (hot_ids (d.n));
  PairList pairs (2);
  const guint64 before = evhost_producer_sent_events (d.producer);
  run_batches (
      state,
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (
            halvix_plugin_dispatch_event_list (d.plugin, library.next (), pairs.head, &error));
      },
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (by_hand_dispatch_list (d.by_hand, d.producer, by_hand.next (),
                                                         pairs.head, &error));
      });
  check_sent (state, d.producer, before, dispatches (state, 2));
}

void
BM_DispatchFlat (benchmark::State &state)
{
  Declared &many = declared (static_cast<int> (state.range (0)));
  Declared &few = declared (10);
  IdCycle many_ids (hot_ids (many.n));
  IdCycle few_ids (hot_ids (few.n));
  PairList pairs (2);
  run_batches (
      state,
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (
            halvix_plugin_dispatch_event_list (many.plugin, many_ids.next (), pairs.head, &error));
      },
      [&] {
        GError *error = nullptr;
        benchmark::DoNotOptimize (
            halvix_plugin_dispatch_event_list (few.plugin, few_ids.next (), pairs.head, &error));
      });
}

BENCHMARK_TEMPLATE (BM_EventDeclared, false)->Arg (10)->Arg (10000)->Arg (1000000);
BENCHMARK_TEMPLATE (BM_EventDeclared, true)->Arg (1000000);
BENCHMARK (BM_EventDeclaredFlat)->Arg (10000)->Arg (1000000);
BENCHMARK (BM_DispatchManyIds)->Arg (10)->Arg (10000)->Arg (1000000);
BENCHMARK (BM_DispatchFlat)->Arg (10000)->Arg (1000000);

}  // namespace
