/* evhost — a small stand-in for the host event framework.
 *
 * It implements the six calls a plugin library makes into the host, plus
 * what a host (or a test) needs around them: a producer object, a sink that
 * receives every sent event, scripted results for each call, and a record
 * of the calls made, in order, with their arguments.
 *
 * Conventions of this stand-in (the real framework has its own):
 *  - decl_arg1 of a declaration is its name, a const char * (may be NULL);
 *    decl_arg2 is opaque. Both are kept as pointers, not copied.
 *  - Handles are handed out from 1 upwards.
 *  - Value pairs are kept as the two pointers given; evhost_event_to_json()
 *    reads them as NUL-terminated strings (NULL prints as null).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef EVHOST_H
#define EVHOST_H

#include <glib.h>

G_BEGIN_DECLS

/* -- The host calls a plugin library makes ------------------------------ */

int   event_producer_register_list (void *producer, void *decl_arg1, void *decl_arg2);
int   event_producer_undeclare     (void *producer, int handle);
void *event_producer_prepare_event (void *producer, int handle);
int   event_set_value              (void *event, void *first, void *second);
int   event_producer_send_event    (void *producer, void *event, GError **error);
void  event_free                   (void *event);

/* -- Producer ----------------------------------------------------------- */

typedef struct _EvhostProducer EvhostProducer;
typedef struct _EvhostEvent    EvhostEvent;

/* Called for every sent event, before send returns. */
typedef void (*EvhostSinkFunc) (const EvhostEvent *event, gpointer user_data);

EvhostProducer *evhost_producer_new  (void);
void            evhost_producer_free (EvhostProducer *producer);

void evhost_producer_set_sink (EvhostProducer *producer,
                               EvhostSinkFunc  sink,
                               gpointer        user_data);

/* With recording off (fast mode) no call is recorded and no allocation is
 * made per call beyond the event itself. Recording is on by default. */
void evhost_producer_set_recording (EvhostProducer *producer, gboolean recording);

/* Number of events prepared and not yet freed. */
guint evhost_producer_live_events (const EvhostProducer *producer);
/* Number of events sent so far. */
guint64 evhost_producer_sent_events (const EvhostProducer *producer);

/* Name given at declaration of @handle (decl_arg1), or NULL. */
const char *evhost_producer_declaration_name (const EvhostProducer *producer, int handle);
/* Whether @handle is declared and not withdrawn. */
gboolean    evhost_producer_is_declared      (const EvhostProducer *producer, int handle);
/* Number of declarations not withdrawn yet. */
guint       evhost_producer_n_declared       (const EvhostProducer *producer);

/* -- Sent events -------------------------------------------------------- */

int      evhost_event_get_handle  (const EvhostEvent *event);
guint    evhost_event_get_n_pairs (const EvhostEvent *event);
void     evhost_event_get_pair    (const EvhostEvent *event, guint index,
                                   gpointer *first, gpointer *second);
/* One JSON object on one line: {"event":NAME,"handle":N,"values":{...}}.
 * Free with g_free(). */
char    *evhost_event_to_json     (const EvhostEvent *event);

/* -- Scripting (tests) -------------------------------------------------- */

typedef enum {
  EVHOST_CALL_REGISTER,
  EVHOST_CALL_UNDECLARE,
  EVHOST_CALL_PREPARE,
  EVHOST_CALL_SET_VALUE,
  EVHOST_CALL_SEND,
  EVHOST_CALL_FREE,
} EvhostCallKind;

/* Queue the result of the next call of @kind. Each scripted result is used
 * once, in order; with none queued the call behaves normally.
 *  REGISTER:  the handle to return (no declaration is made when not > 0).
 *  UNDECLARE: the result to return.
 *  PREPARE:   0 returns NULL; any other value prepares normally.
 *  SET_VALUE: the result to return; the pair is stored only when non-zero.
 *  SEND:      the result to return; the event reaches the sink only when
 *             non-zero. FREE: not scriptable. */
void evhost_script (EvhostProducer *producer, EvhostCallKind kind, int result);

/* Like evhost_script() for SEND, and also store an error in the location
 * the sender gave (when it gave one). */
void evhost_script_send_error (EvhostProducer *producer, int result,
                               GQuark domain, int code, const char *message);

/* Drop every queued result. */
void evhost_script_clear (EvhostProducer *producer);

/* -- Recorded calls (tests) --------------------------------------------- */

/* With recording on, every one of the six calls is recorded, in the order
 * made, with its arguments and what it returned; scripted calls too. A
 * test reads the record after the fact:
 *  - declarations: REGISTER, handle = the handle given (not > 0: refused),
 *    arg1 = the name; withdrawals: UNDECLARE with its result (1: the
 *    handle was declared);
 *  - each event: PREPARE (event), SET_VALUE per pair (arg1, arg2), SEND
 *    (result; valid_event), FREE. The pair pointers are the plugin's and
 *    may dangle once send returned: read pairs in the sink, or through the
 *    test kit's host (halvix-testkit.h), which copies every sent event.
 * Records stay valid until clear_calls or free. */

typedef struct {
  EvhostCallKind kind;
  void          *producer;    /* REGISTER, UNDECLARE, PREPARE, SEND */
  int            handle;      /* UNDECLARE, PREPARE; REGISTER: the result */
  void          *arg1;        /* REGISTER: decl_arg1; SET_VALUE: first */
  void          *arg2;        /* REGISTER: decl_arg2; SET_VALUE: second */
  void          *event;       /* PREPARE (result), SET_VALUE, SEND, FREE */
  GError       **error;       /* SEND: the location passed */
  int            result;      /* what the call returned (PREPARE: non-NULL) */
  gboolean       valid_event; /* SET_VALUE, SEND, FREE: a live event of this producer */
} EvhostCall;

guint             evhost_producer_n_calls (const EvhostProducer *producer);
const EvhostCall *evhost_producer_call    (const EvhostProducer *producer, guint index);
void              evhost_producer_clear_calls (EvhostProducer *producer);
/* Short name of a call kind, e.g. "register". */
const char       *evhost_call_kind_name   (EvhostCallKind kind);

/* -- Loading a plugin (the stand-in's convention) ----------------------- *
 *
 * A host loads each plugin's shared object and calls one function of it by
 * name. The real framework has its own name and signature for it; this
 * stand-in's runner, halvix-run, uses these:
 *
 *   HALVIX_PLUGIN_EXPORT gpointer
 *   halvix_plugin_entry (gconstpointer producer_ref, EvhostPluginStopFunc *stop);
 *
 * The entry point starts the plugin in the calling thread's thread-default
 * main context, which the host then iterates: it declares its events and
 * registers its paths, and returns at once with the plugin's state, having
 * stored in *stop the function that stops it. It returns NULL when it
 * could not start (then stop is not called). @producer_ref points to where
 * the host keeps its producer, as halvix_plugin_init() takes it.
 *
 * The stop function runs once, in the same thread, when the host stops the
 * plugin: it withdraws every event it declared, frees the plugin and
 * returns how many of its operations failed while it ran (0: a clean run).
 * HALVIX_PLUGIN_EXPORT (halvix.h) keeps the entry point exported from a
 * plugin built with -fvisibility=hidden and gives it C linkage in C++. */

#define EVHOST_PLUGIN_ENTRY_NAME "halvix_plugin_entry"

typedef guint (*EvhostPluginStopFunc) (gpointer plugin);
typedef gpointer (*EvhostPluginEntryFunc) (gconstpointer producer_ref, EvhostPluginStopFunc *stop);

G_END_DECLS

#endif /* EVHOST_H */
