/* halvix-demo-network — the host side of the network-devices example: runs
 * the plugin with the stand-in host event framework on the system bus
 * (DBUS_SYSTEM_BUS_ADDRESS when set), prints every event sent as one JSON
 * line on stdout, and stops at SIGINT or SIGTERM with a one-line summary on
 * stderr; exits non-zero when the plugin reported failures.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "network-devices.h"

#include <evhost.h>
#include <glib-unix.h>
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

static gboolean
on_quit_signal (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE;
}

int
main (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  const guint sigint_id = g_unix_signal_add (SIGINT, on_quit_signal, loop);
  const guint sigterm_id = g_unix_signal_add (SIGTERM, on_quit_signal, loop);
  NetworkDevicesPlugin *plugin;
  guint failures;
  guint64 sent;

  evhost_producer_set_recording (producer, FALSE);
  evhost_producer_set_sink (producer, print_event, NULL);
  plugin = network_devices_plugin_new (&producer);
  g_main_loop_run (loop);
  failures = network_devices_plugin_get_failures (plugin);
  network_devices_plugin_free (plugin);

  g_source_remove (sigint_id);
  g_source_remove (sigterm_id);
  g_main_loop_unref (loop);
  sent = evhost_producer_sent_events (producer);
  fprintf (stderr, "[host] summary: %" G_GUINT64_FORMAT " event%s sent, %u failure%s\n", sent,
           sent == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
  evhost_producer_free (producer);
  return failures == 0 ? 0 : 1;
}
