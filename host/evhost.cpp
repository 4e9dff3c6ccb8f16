/* evhost — stand-in for the host event framework.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "evhost.h"

/* Calls are recorded with designated initializers; the members left out are
 * meant to be zero. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr guint32 kLiveMagic = 0x45564854;  /* "EVHT" */
constexpr guint32 kDeadMagic = 0xdeadbeef;
// Pairs 0 to 7 live inside the event itself; the ninth pair is the first to need the GArray.
constexpr guint   kInlinePairs = 8;
// Sizes the per-kind script queues and bounds the name lookup, so EVHOST_CALL_FREE has to stay the
// last kind.
constexpr guint   kCallKinds = EVHOST_CALL_FREE + 1;

struct Pair {
  gpointer first;
  gpointer second;
};

// A one-time answer for a host call. It waits in its kind's queue and owns its error until
// take_script() hands that on.
struct ScriptedResult {
  int     result;
  GError *error;  /* SEND only */
};

}  // namespace

// The pair pointers are stored as given, neither copied nor freed, so what they point to must stay
// alive for as long as anyone reads the event.
struct _EvhostEvent {
  guint32         magic;
  EvhostProducer *producer;
  int             handle;
  guint           n_pairs;
  Pair            inline_pairs[kInlinePairs];
  GArray         *more_pairs;  /* of Pair, past kInlinePairs */
};

// Events point back to their producer, and event_free() updates it, so events must be freed before
// the producer is.
struct _EvhostProducer {
  EvhostSinkFunc sink;
  gpointer       sink_data;
  gboolean       recording;
  int            next_handle;
  GHashTable    *declarations;  /* handle -> decl_arg1 */
  GQueue         scripts[kCallKinds];
  GArray        *calls;         /* of EvhostCall */
  GPtrArray     *graveyard;     /* freed events, kept while recording */
  guint          live_events;
  guint64        sent_events;
};

namespace {

EvhostProducer *
as_producer (void *producer)
{
  return static_cast<EvhostProducer *> (producer);
}

/* A recording producer keeps freed events allocated, so that a use after
 * free or a second free shows up as an invalid event instead of as a
 * crash in the test. */
EvhostEvent *
as_event (void *event, gboolean *valid)
{
  auto *ev = static_cast<EvhostEvent *> (event);
  *valid = ev != nullptr && ev->magic == kLiveMagic;
  // Returned even when invalid: a freed event kept in the graveyard still holds its producer,
  // which lets the caller record the bad call there.
  return ev;
}

// Uses up the oldest scripted answer for this kind. With an empty queue it returns FALSE and
// leaves the result and error untouched, so callers can set their default beforehand. A scripted
// error passes to the caller, or is freed if the caller takes none.
gboolean
take_script (EvhostProducer *producer, EvhostCallKind kind, int *result, GError **error)
{
  auto *scripted = static_cast<ScriptedResult *> (g_queue_pop_head (&producer->scripts[kind]));
  if (scripted == nullptr)
    return FALSE;
  *result = scripted->result;
  if (error != nullptr)
    *error = scripted->error;
  else if (scripted->error != nullptr)
    g_error_free (scripted->error);
  g_free (scripted);
  return TRUE;
}

// Copies the struct into the log, but pointers within it are kept as bare values. The producer is
// NULL when a call was made on a NULL event, and such a call is not logged.
void
record (EvhostProducer *producer, const EvhostCall &call)
{
  if (producer != nullptr && producer->recording)
    g_array_append_val (producer->calls, call);
}

void
free_script (gpointer data)
{
  auto *scripted = static_cast<ScriptedResult *> (data);
  if (scripted->error != nullptr)
    g_error_free (scripted->error);
  g_free (scripted);
}

void
destroy_event (EvhostEvent *event)
{
  if (event->more_pairs != nullptr)
    g_array_free (event->more_pairs, TRUE);
  g_free (event);
}

void
json_append_string (GString *out, const char *text)
{
  if (text == nullptr)
    {
      g_string_append (out, "null");
      return;
    }
  g_string_append_c (out, '"');
  for (const char *p = text; *p != '\0'; p++)
    {
      // Plain char may be signed: byte 0xC3 would then be -61, pass the test for c < 0x20 and be
      // escaped as a control character. As unsigned it is 195 and is copied through, which keeps
      // UTF-8 text intact.
      const auto c = static_cast<unsigned char> (*p);
      switch (c)
        {
        case '"':  g_string_append (out, "\\\""); break;
        case '\\': g_string_append (out, "\\\\"); break;
        case '\n': g_string_append (out, "\\n"); break;
        case '\r': g_string_append (out, "\\r"); break;
        case '\t': g_string_append (out, "\\t"); break;
        default:
          if (c < 0x20)
            g_string_append_printf (out, "\\u%04x", c);
          else
            g_string_append_c (out, static_cast<char> (c));
        }
    }
  g_string_append_c (out, '"');
}

}  // namespace

/* ---- The six host calls ------------------------------------------------ */

extern "C" int
event_producer_register_list (void *producer, void *decl_arg1, void *decl_arg2)
{
  EvhostProducer *self = as_producer (producer);
  int handle;

  // A scripted handle does not use up a number: with next_handle at 1, a scripted 0 is returned as
  // is and the next unscripted registration still gets 1.
  if (!take_script (self, EVHOST_CALL_REGISTER, &handle, nullptr))
    handle = self->next_handle++;
  // Zero and negative handles stand for a refusal and leave no declaration behind. The name is
  // stored without a copy, so it must outlive its entry.
  if (handle > 0)
    g_hash_table_insert (self->declarations, GINT_TO_POINTER (handle), decl_arg1);

  record (self, { .kind = EVHOST_CALL_REGISTER, .producer = producer, .handle = handle,
                  .arg1 = decl_arg1, .arg2 = decl_arg2, .result = handle });
  return handle;
}

extern "C" int
event_producer_undeclare (void *producer, int handle)
{
  EvhostProducer *self = as_producer (producer);
  int result;

  // A scripted answer replaces the removal as well as the result, so the handle stays declared.
  // Unscripted, a second call for the same handle returns 0.
  if (!take_script (self, EVHOST_CALL_UNDECLARE, &result, nullptr))
    result = g_hash_table_remove (self->declarations, GINT_TO_POINTER (handle)) ? 1 : 0;

  record (self, { .kind = EVHOST_CALL_UNDECLARE, .producer = producer, .handle = handle,
                  .result = result });
  return result;
}

extern "C" void *
event_producer_prepare_event (void *producer, int handle)
{
  EvhostProducer *self = as_producer (producer);
  int scripted = 1;
  EvhostEvent *event = nullptr;

  // Without a script the preset 1 stands and an event is made; a scripted 0 makes the call return
  // NULL. The handle is not checked against the declarations.
  take_script (self, EVHOST_CALL_PREPARE, &scripted, nullptr);
  if (scripted != 0)
    {
      // g_new() does not clear memory, so each field but inline_pairs is set by hand; n_pairs
      // keeps readers away from the unset slots.
      event = g_new (EvhostEvent, 1);
      event->magic = kLiveMagic;
      event->producer = self;
      event->handle = handle;
      event->n_pairs = 0;
      event->more_pairs = nullptr;
      self->live_events++;
    }

  record (self, { .kind = EVHOST_CALL_PREPARE, .producer = producer, .handle = handle,
                  .event = event, .result = event != nullptr });
  return event;
}

extern "C" int
event_set_value (void *event, void *first, void *second)
{
  gboolean valid;
  EvhostEvent *ev = as_event (event, &valid);
  EvhostProducer *self = ev != nullptr ? ev->producer : nullptr;
  int result = valid ? 1 : 0;

  if (self != nullptr)
    take_script (self, EVHOST_CALL_SET_VALUE, &result, nullptr);
  // Both conditions matter: a scripted success must not write into a freed event, and a scripted
  // failure must leave a live one unchanged.
  if (valid && result != 0)
    {
      const Pair pair = { first, second };
      if (ev->n_pairs < kInlinePairs)
        ev->inline_pairs[ev->n_pairs] = pair;
      else
        {
          if (ev->more_pairs == nullptr)
            ev->more_pairs = g_array_new (FALSE, FALSE, sizeof (Pair));
          g_array_append_val (ev->more_pairs, pair);
        }
      // Counts inline and overflow pairs together: after ten calls it is 10, with 8 inline and 2
      // in more_pairs. A repeated key adds another pair rather than replacing the first.
      ev->n_pairs++;
    }

  record (self, { .kind = EVHOST_CALL_SET_VALUE, .arg1 = first, .arg2 = second, .event = event,
                  .result = result, .valid_event = valid });
  return result;
}

extern "C" int
event_producer_send_event (void *producer, void *event, GError **error)
{
  EvhostProducer *self = as_producer (producer);
  gboolean valid;
  EvhostEvent *ev = as_event (event, &valid);
  int result = valid ? 1 : 0;
  GError *scripted_error = nullptr;

  // Result and error are scripted separately, so an error does not by itself stop the event; only
  // a zero result does.
  take_script (self, EVHOST_CALL_SEND, &result, &scripted_error);
  if (scripted_error != nullptr)
    g_propagate_error (error, scripted_error);

  if (valid && result != 0)
    {
      self->sent_events++;
      // The sink runs synchronously, while the event and its borrowed strings are still there.
      // Sending does not free the event: the caller still owes an event_free().
      if (self->sink != nullptr)
        self->sink (ev, self->sink_data);
    }

  record (self, { .kind = EVHOST_CALL_SEND, .producer = producer, .event = event, .error = error,
                  .result = result, .valid_event = valid });
  return result;
}

extern "C" void
event_free (void *event)
{
  gboolean valid;
  EvhostEvent *ev = as_event (event, &valid);
  EvhostProducer *self = ev != nullptr ? ev->producer : nullptr;

  // Recorded ahead of the validity check, so that a second free also reaches the log, with
  // valid_event unset.
  record (self, { .kind = EVHOST_CALL_FREE, .event = event, .valid_event = valid });

  if (!valid)
    return;
  // The mark must be set before the event enters the graveyard, since it is what makes later uses
  // count as invalid. Only a valid event gets here, so a repeated free cannot lower live_events
  // twice.
  ev->magic = kDeadMagic;
  self->live_events--;
  if (self->recording)
    g_ptr_array_add (self->graveyard, ev);
  else
    destroy_event (ev);
}

/* ---- Producer ---------------------------------------------------------- */

extern "C" EvhostProducer *
evhost_producer_new (void)
{
  auto *self = g_new0 (EvhostProducer, 1);
  self->recording = TRUE;
  self->next_handle = 1;
  // No destroy functions are given: the names belong to whoever declared them.
  self->declarations = g_hash_table_new (g_direct_hash, g_direct_equal);
  for (auto &queue : self->scripts)
    g_queue_init (&queue);
  self->calls = g_array_new (FALSE, TRUE, sizeof (EvhostCall));
  self->graveyard = g_ptr_array_new_with_free_func (
      [] (gpointer data) { destroy_event (static_cast<EvhostEvent *> (data)); });
  return self;
}

extern "C" void
evhost_producer_free (EvhostProducer *producer)
{
  if (producer == nullptr)
    return;
  // Answers never used are freed here together with their errors.
  for (auto &queue : producer->scripts)
    g_queue_clear_full (&queue, free_script);
  g_hash_table_destroy (producer->declarations);
  g_array_free (producer->calls, TRUE);
  g_ptr_array_free (producer->graveyard, TRUE);
  g_free (producer);
}

extern "C" void
evhost_producer_set_sink (EvhostProducer *producer, EvhostSinkFunc sink, gpointer user_data)
{
  producer->sink = sink;
  producer->sink_data = user_data;
}

// Affects later calls only: what is already in the log and the graveyard stays. While off,
// event_free() releases memory at once.
extern "C" void
evhost_producer_set_recording (EvhostProducer *producer, gboolean recording)
{
  producer->recording = recording;
}

extern "C" guint
evhost_producer_live_events (const EvhostProducer *producer)
{
  return producer->live_events;
}

extern "C" guint64
evhost_producer_sent_events (const EvhostProducer *producer)
{
  return producer->sent_events;
}

// Returns the declarer's own pointer, or NULL for a handle that is not declared, for instance one
// withdrawn since the event was prepared.
extern "C" const char *
evhost_producer_declaration_name (const EvhostProducer *producer, int handle)
{
  return static_cast<const char *> (
      g_hash_table_lookup (producer->declarations, GINT_TO_POINTER (handle)));
}

extern "C" gboolean
evhost_producer_is_declared (const EvhostProducer *producer, int handle)
{
  return g_hash_table_contains (producer->declarations, GINT_TO_POINTER (handle));
}

extern "C" guint
evhost_producer_n_declared (const EvhostProducer *producer)
{
  return g_hash_table_size (producer->declarations);
}

/* ---- Sent events ------------------------------------------------------- */

extern "C" int
evhost_event_get_handle (const EvhostEvent *event)
{
  return event->handle;
}

extern "C" guint
evhost_event_get_n_pairs (const EvhostEvent *event)
{
  return event->n_pairs;
}

extern "C" void
evhost_event_get_pair (const EvhostEvent *event, guint index, gpointer *first, gpointer *second)
{
  g_return_if_fail (index < event->n_pairs);
  // Overflow indices restart at zero: pair 9 is element 1 of more_pairs.
  const Pair &pair = index < kInlinePairs
                         ? event->inline_pairs[index]
                         : g_array_index (event->more_pairs, Pair, index - kInlinePairs);
  if (first != nullptr)
    *first = pair.first;
  if (second != nullptr)
    *second = pair.second;
}

// Keys and values are read as C strings, so this suits only events whose pairs hold such strings.
// An undeclared handle gives "event":null. The caller frees the result with g_free().
extern "C" char *
evhost_event_to_json (const EvhostEvent *event)
{
  GString *out = g_string_new ("{\"event\":");
  json_append_string (out, evhost_producer_declaration_name (event->producer, event->handle));
  g_string_append_printf (out, ",\"handle\":%d,\"values\":{", event->handle);
  for (guint i = 0; i < event->n_pairs; i++)
    {
      gpointer first, second;
      evhost_event_get_pair (event, i, &first, &second);
      if (i > 0)
        g_string_append_c (out, ',');
      // A JSON key must be a string, so a NULL key is written as ""; a NULL value becomes null.
      json_append_string (out, first != nullptr ? static_cast<const char *> (first) : "");
      g_string_append_c (out, ':');
      json_append_string (out, static_cast<const char *> (second));
    }
  g_string_append (out, "}}");
  return g_string_free (out, FALSE);
}

/* ---- Scripting and recorded calls --------------------------------------- */

extern "C" void
evhost_script (EvhostProducer *producer, EvhostCallKind kind, int result)
{
  // event_free() never consults a script, so an answer queued for it would never be used.
  g_return_if_fail (kind < EVHOST_CALL_FREE);
  auto *scripted = g_new0 (ScriptedResult, 1);
  scripted->result = result;
  // Added at the tail and taken from the head, so answers are used in the order they were
  // scripted, one per call.
  g_queue_push_tail (&producer->scripts[kind], scripted);
}

extern "C" void
evhost_script_send_error (EvhostProducer *producer, int result, GQuark domain, int code,
                          const char *message)
{
  auto *scripted = g_new0 (ScriptedResult, 1);
  scripted->result = result;
  scripted->error = g_error_new_literal (domain, code, message);
  g_queue_push_tail (&producer->scripts[EVHOST_CALL_SEND], scripted);
}

extern "C" void
evhost_script_clear (EvhostProducer *producer)
{
  for (auto &queue : producer->scripts)
    g_queue_clear_full (&queue, free_script);
}

extern "C" guint
evhost_producer_n_calls (const EvhostProducer *producer)
{
  return producer->calls->len;
}

// The pointer leads into the growing array, so it may dangle once another call is recorded; copy
// what is needed before that.
extern "C" const EvhostCall *
evhost_producer_call (const EvhostProducer *producer, guint index)
{
  g_return_val_if_fail (index < producer->calls->len, nullptr);
  return &g_array_index (producer->calls, EvhostCall, index);
}

// Empties the log alone; counters, declarations, scripts and the graveyard keep their state.
extern "C" void
evhost_producer_clear_calls (EvhostProducer *producer)
{
  g_array_set_size (producer->calls, 0);
}

extern "C" const char *
evhost_call_kind_name (EvhostCallKind kind)
{
  // Indexed by kind, so the order must follow EvhostCallKind.
  static const char *const names[] = { "register", "undeclare", "prepare",
                                       "set_value", "send", "free" };
  return kind < kCallKinds ? names[kind] : "unknown";
}
