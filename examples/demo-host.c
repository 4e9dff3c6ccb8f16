/* halvix-demo — the host side of the example: runs the bus-names plugin
 * with the stand-in host event framework.
 *
 * A real host loads its plugins and owns its event producer; this one
 * creates a stand-in producer, prints every event sent through it as one
 * JSON line on stdout, prints log messages on stderr, and runs the plugin
 * until it stops (SIGINT or SIGTERM). It ends with a one-line summary on
 * stderr and exits non-zero when the plugin reported failures.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bus-names.h"

#include <evhost.h>
#include <stdio.h>

static void
print_event (const EvhostEvent *event, gpointer user_data)
{
  char *json = evhost_event_to_json (event);

  (void) user_data;
  fprintf (stdout, "%s\n", json);
  fflush (stdout);
  g_free (json);
}

/* One short line per message: "[domain] text", with the level when it is
 * not a plain message. */
static void
print_log (const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
           gpointer user_data)
{
  const char *level = "";

  (void) user_data;
  if (log_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    level = "error: ";
  else if (log_level & G_LOG_LEVEL_WARNING)
    level = "warning: ";
  else if (log_level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG))
    return;
  fprintf (stderr, "[%s] %s%s\n", log_domain != NULL ? log_domain : "halvix", level, message);
}

int
main (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  guint failures;
  guint64 sent;

  /* The demo runs for as long as it is left running: keep no call record. */
  evhost_producer_set_recording (producer, FALSE);
  evhost_producer_set_sink (producer, print_event, NULL);
  g_log_set_default_handler (print_log, NULL);

  /* The plugin reads the producer handle through this pointer. */
  failures = bus_names_plugin_run (&producer);

  sent = evhost_producer_sent_events (producer);
  fprintf (stderr, "[host] summary: %" G_GUINT64_FORMAT " event%s sent, %u failure%s\n", sent,
           sent == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
  evhost_producer_free (producer);
  return failures == 0 ? 0 : 1;
}
