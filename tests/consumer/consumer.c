/* Builds against the installed libhalvix, as a C99 plugin would, and runs
 * it with the installed stand-in host.
 *
 * Compiled by check.sh with HALVIX_PC_VERSION set to the version that
 * pkg-config reports. Prints the first failure and exits 1, or exits 0.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <evhost.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "pinned-abi.h"

/* Number of failed checks. The program carries on after a failure, and main() turns the total into
   the exit status. */
static int failures;

static void
check (int ok, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "consumer (C): %s\n", what);
      failures++;
    }
}

static void
check_version (void)
{
  /* Ample room: three ints of at most 11 characters, two dots and the terminator need 36 bytes. */
  char version[64];

  snprintf (version, sizeof version, "%d.%d.%d", HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION,
            HALVIX_MICRO_VERSION);
  check (strcmp (version, HALVIX_PC_VERSION) == 0,
         "the header's version macros differ from the version in halvix.pc");
  check (HALVIX_CHECK_VERSION (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION,
                               HALVIX_MICRO_VERSION),
         "HALVIX_CHECK_VERSION refuses the header's own version");
  /* One micro step up is the smallest later version, so this catches a comparison that is off by
     one. */
  check (!HALVIX_CHECK_VERSION (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION,
                                HALVIX_MICRO_VERSION + 1),
         "HALVIX_CHECK_VERSION accepts a later version");
}

/* The offset catches moved or inserted members, the size a member whose type changed without
   moving its neighbours. The sizeof operands are not evaluated, so the null pointer is never
   followed. */
#define CHECK_MEMBER(T, P, m)                                                  \
  check (offsetof (T, m) == offsetof (P, m) &&                                 \
             sizeof (((T *) 0)->m) == sizeof (((P *) 0)->m),                   \
         "offset or size of " #T "." #m " moved");
/* A member added at the end moves no other one, so the total size has to be compared as well. */
#define CHECK_RECORD(T, P) check (sizeof (T) == sizeof (P), "size of " #T " changed");

static void
check_layout (void)
{
  PINNED_PLUGIN_MEMBERS (CHECK_MEMBER)
  PINNED_RECORDS (CHECK_RECORD)
}

static void
keep_json (const EvhostEvent *event, gpointer user_data)
{
  char **json = user_data;

  /* Keeps the latest event only. The pointer must start as NULL, which g_free() accepts, and the
     caller frees the last text. */
  g_free (*json);
  *json = evhost_event_to_json (event);
}

static void
check_plugin_round_trip (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  char *json = NULL;
  GList *pairs = NULL;
  GError *error = NULL;
  HalvixPlugin *plugin;

  /* Set before the first dispatch, so that its event is not missed. */
  evhost_producer_set_sink (producer, keep_json, &json);
  plugin = halvix_plugin_new (&producer);
  check (plugin->producer == (gpointer) producer, "the plugin did not read the producer");

  /* A negative id is as good as any other. The host never sees it: the JSON below carries the
     host's own handle, 1. */
  check (halvix_plugin_declare_event (plugin, -3, (gpointer) "consumer-event", NULL),
         "declare failed");
  check (halvix_plugin_event_declared (plugin, -3), "a declared id reads as undeclared");

  /* Keys and values alternate in one flat list, so a valid list has an even length. */
  pairs = g_list_append (pairs, (gpointer) "key");
  pairs = g_list_append (pairs, (gpointer) "value");
  check (halvix_plugin_dispatch_event_list (plugin, -3, pairs, &error) && error == NULL,
         "list dispatch failed");
  check (json != NULL &&
             strcmp (json, "{\"event\":\"consumer-event\",\"handle\":1,"
                           "\"values\":{\"key\":\"value\"}}") == 0,
         "the host did not receive the dispatched pair");

  /* A third element leaves a key without a value. The list is to be refused as a whole, which the
     count of sent events below confirms. */
  pairs = g_list_append (pairs, (gpointer) "odd");
  check (!halvix_plugin_dispatch_event_list (plugin, -3, pairs, &error) &&
             g_error_matches (error, HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_INVALID_LIST),
         "an odd list was not refused with HALVIX_PLUGIN_ERROR_INVALID_LIST");
  g_clear_error (&error);
  /* Frees the list nodes only; the elements are string literals. */
  g_list_free (pairs);

  halvix_plugin_dispatch_event (plugin, -3, (gpointer) "one", (gpointer) "pair");
  /* Two events: the valid list and this single pair. The refused list would have made it three. */
  check (evhost_producer_sent_events (producer) == 2, "the single-pair dispatch sent nothing");

  /* The plugin goes first, because it withdraws its events through the producer. */
  halvix_plugin_destroy (plugin);
  check (!evhost_producer_is_declared (producer, 1), "destroy left the event declared");
  g_free (json);
  evhost_producer_free (producer);
}

/* No bus is needed: a refused registration starts no watch. */
static void
check_dbus_plugin (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);

  /* Code that casts the D-Bus record to its base type relies on both having the same address. */
  check ((void *) plugin == (void *) &plugin->parent, "the D-Bus record does not begin with its base");
  check (!halvix_plugin_dbus_setup_connection (plugin, 1, "org.example.Consumer", "not a path",
                                               "org.example.Consumer", NULL),
         "an invalid object path was accepted");
  /* A watcher id of 0 stands for no watch. */
  check (plugin->watcher_id == 0, "a refused registration started a watch");
  halvix_plugin_dbus_destroy (plugin);
  evhost_producer_free (producer);
}

int
main (void)
{
  check_version ();
  check_layout ();
  check_plugin_round_trip ();
  check_dbus_plugin ();
  return failures == 0 ? 0 : 1;
}
