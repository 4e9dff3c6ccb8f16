/* The recording host: an evhost producer with its call record on and a copy
 * of every event sent, scripted refusals, and the wait for events.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <utility>
#include <vector>

using namespace halvix::testkit;

namespace {

// Keeps an owned copy of each event that reaches the producer's sink, so that tests can inspect it
// after the send. The sink, copy_sent_event(), appends one record per event to the host's vector;
// the accessors find records by index through sent_event() and lend out the strings inside.
// Declarations and withdrawals are not copied but counted from the producer's own call record, and
// refusals are scripted on the producer. Clearing the events therefore leaves those counts alone.
struct SentEvent {
  int                 handle = 0;
  char               *name = nullptr;
  // Owned strings, two per pair, so the length stays even: pair 1 is at indexes 2 and 3. An entry
  // may be NULL.
  std::vector<char *> pairs; /* first, second, first, second, ... */
  char               *json = nullptr;

  SentEvent () = default;
  // A copy would share the strings, and both destructors would free them.
  SentEvent (const SentEvent &) = delete;
  SentEvent &operator= (const SentEvent &) = delete;
  SentEvent (SentEvent &&other) noexcept
      : handle (other.handle), name (std::exchange (other.name, nullptr)),
        pairs (std::move (other.pairs)), json (std::exchange (other.json, nullptr))
  {
    // The destructor frees whatever the vector still lists, so the source must list nothing.
    other.pairs.clear ();
  }
  ~SentEvent ()
  {
    g_free (name);
    for (char *p : pairs)
      g_free (p);
    g_free (json);
  }
};

}  // namespace

struct _HalvixTestHost {
  // Its address is handed out by halvix_test_host_get_producer_ref(), so it must stay a field of
  // the heap-allocated host.
  EvhostProducer        *producer = nullptr;
  std::vector<SentEvent> events;
};

namespace {

void
copy_sent_event (const EvhostEvent *event, gpointer user_data)
{
  auto *host = static_cast<HalvixTestHost *> (user_data);
  SentEvent copy;
  copy.handle = evhost_event_get_handle (event);
  // Looked up while the event is being sent, so the record does not depend on the declaration
  // later.
  copy.name = g_strdup (evhost_producer_declaration_name (host->producer, copy.handle));
  const guint n = evhost_event_get_n_pairs (event);
  for (guint i = 0; i < n; i++)
    {
      gpointer first = nullptr, second = nullptr;
      evhost_event_get_pair (event, i, &first, &second);
      // Both halves are pushed even when NULL (g_strdup() passes NULL through), which keeps the
      // even and odd positions aligned.
      copy.pairs.push_back (g_strdup (static_cast<const char *> (first)));
      copy.pairs.push_back (g_strdup (static_cast<const char *> (second)));
    }
  copy.json = evhost_event_to_json (event);
  // Growing the vector moves the records, so a SentEvent pointer must not be held across a send;
  // the strings themselves stay where they are.
  host->events.push_back (std::move (copy));
}

// A bad index logs a critical and gives NULL, which the accessors turn into 0 or NULL.
const SentEvent *
sent_event (const HalvixTestHost *host, guint index)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  g_return_val_if_fail (index < host->events.size (), nullptr);
  return &host->events[index];
}

guint
count_calls (const HalvixTestHost *host, EvhostCallKind kind)
{
  guint n = 0;
  const guint total = evhost_producer_n_calls (host->producer);
  for (guint i = 0; i < total; i++)
    {
      const EvhostCall *call = evhost_producer_call (host->producer, i);
      // The condition adds 0 or 1. Calls of this kind with results 3, 0 and 4 count as 2.
      n += call->kind == kind && call->result > 0;
    }
  return n;
}

}  // namespace

HalvixTestHost *
halvix_test_host_new (void)
{
  auto *host = new HalvixTestHost ();
  host->producer = evhost_producer_new ();
  // The sink keeps a bare pointer to the host, so the host must outlive the producer.
  evhost_producer_set_sink (host->producer, copy_sent_event, host);
  return host;
}

void
halvix_test_host_free (HalvixTestHost *host)
{
  if (host == nullptr)
    return;
  // Freed before the host, which its sink still points to.
  evhost_producer_free (host->producer);
  delete host;
}

EvhostProducer *
halvix_test_host_get_producer (HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  return host->producer;
}

gconstpointer
halvix_test_host_get_producer_ref (HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  return &host->producer;
}

guint
halvix_test_host_n_events (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return static_cast<guint> (host->events.size ());
}

int
halvix_test_host_event_handle (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->handle : 0;
}

// The string belongs to the record: it is valid until the events are cleared or the host is freed.
const char *
halvix_test_host_event_name (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->name : nullptr;
}

guint
halvix_test_host_event_n_pairs (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? static_cast<guint> (event->pairs.size () / 2) : 0;
}

void
halvix_test_host_event_pair (const HalvixTestHost *host, guint index, guint pair,
                             const char **first, const char **second)
{
  const SentEvent *event = sent_event (host, index);
  // On failure neither output is written, so callers should initialise theirs.
  g_return_if_fail (event != nullptr && pair < event->pairs.size () / 2);
  if (first != nullptr)
    *first = event->pairs[2 * pair];
  if (second != nullptr)
    *second = event->pairs[2 * pair + 1];
}

// The first pair with this key wins. NULL means no such event, no such key, or a value that is
// itself NULL.
const char *
halvix_test_host_event_value (const HalvixTestHost *host, guint index, const char *key)
{
  const SentEvent *event = sent_event (host, index);
  g_return_val_if_fail (key != nullptr, nullptr);
  if (event == nullptr)
    return nullptr;
  // Steps over whole pairs: with a, 1, b, 2 the key b matches at i = 2 and index 3 is returned.
  for (std::size_t i = 0; i + 1 < event->pairs.size (); i += 2)
    if (g_strcmp0 (event->pairs[i], key) == 0)
      return event->pairs[i + 1];
  return nullptr;
}

const char *
halvix_test_host_event_json (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->json : nullptr;
}

void
halvix_test_host_clear_events (HalvixTestHost *host)
{
  g_return_if_fail (host != nullptr);
  // Frees the copied strings, including those lent out, and numbering restarts at index 0.
  host->events.clear ();
}

gboolean
halvix_test_host_is_declared (const HalvixTestHost *host, int handle)
{
  g_return_val_if_fail (host != nullptr, FALSE);
  return evhost_producer_is_declared (host->producer, handle);
}

guint
halvix_test_host_n_declarations (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return count_calls (host, EVHOST_CALL_REGISTER);
}

guint
halvix_test_host_n_withdrawals (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return count_calls (host, EVHOST_CALL_UNDECLARE);
}

void
halvix_test_host_refuse_next_declaration (HalvixTestHost *host)
{
  g_return_if_fail (host != nullptr);
  evhost_script (host->producer, EVHOST_CALL_REGISTER, 0);
}

void
halvix_test_host_fail_next_send (HalvixTestHost *host, GQuark domain, int code,
                                 const char *message)
{
  g_return_if_fail (host != nullptr && message != nullptr);
  evhost_script_send_error (host->producer, 0, domain, code, message);
}

namespace {

struct EventCount {
  const HalvixTestHost *host;
  guint                 n;
};

gboolean
enough_events (gpointer data)
{
  auto *count = static_cast<EventCount *> (data);
  // At least n, not exactly n: several events may arrive between two checks.
  return count->host->events.size () >= count->n;
}

}  // namespace

// Counts the events already held, not just new ones: with 2 held and n = 3, one more is enough.
// Clear the events first to wait for fresh ones.
gboolean
halvix_test_host_wait_for_events (HalvixTestHost *host, guint n, guint timeout_ms,
                                  GError **error)
{
  g_return_val_if_fail (host != nullptr, FALSE);
  EventCount count = {host, n};
  CharPtr what (g_strdup_printf ("%u event%s to be sent", n, n == 1 ? "" : "s"));
  if (halvix_test_wait_until (enough_events, &count, what.get (), timeout_ms, error))
    return TRUE;
  /* Say what did come. */
  GError *timeout = error != nullptr ? *error : nullptr;
  if (timeout != nullptr)
    {
      // Built before the old message is freed, since it quotes it. The GError then owns the new
      // string and releases it with g_free().
      CharPtr message (g_strdup_printf ("%s (%zu sent)", timeout->message, host->events.size ()));
      g_free (timeout->message);
      timeout->message = message.release ();
    }
  return FALSE;
}
