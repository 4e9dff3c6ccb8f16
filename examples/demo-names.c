/* demo-names — makes well-known names appear and vanish on the system bus,
 * so that the demo has NameOwnerChanged signals to show.
 *
 *   demo-names NAME...
 *
 * Claims each NAME in turn, then releases each in the same order, with a
 * short pause after every step so that a reader can follow along. Prints
 * one line per step on stderr. Exits non-zero when a step fails.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <gio/gio.h>
#include <stdio.h>

#define STEP_PAUSE_US (250 * 1000)

/* RequestName and ReleaseName both answer with one uint32 code. */
static gboolean
call_bus (GDBusConnection *connection, const char *method, GVariant *parameters,
          guint32 expected, const char *name)
{
  GError *error = NULL;
  guint32 code = 0;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      method, parameters, G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);

  if (reply == NULL)
    {
      fprintf (stderr, "[names] %s %s failed: %s\n", method, name, error->message);
      g_error_free (error);
      return FALSE;
    }
  g_variant_get (reply, "(u)", &code);
  g_variant_unref (reply);
  if (code != expected)
    {
      fprintf (stderr, "[names] %s %s answered %u\n", method, name, code);
      return FALSE;
    }
  return TRUE;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  GDBusConnection *connection;
  gboolean ok = TRUE;
  int i;

  if (argc < 2)
    {
      fprintf (stderr, "usage: %s NAME...\n", argv[0]);
      return 2;
    }

  connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (connection == NULL)
    {
      fprintf (stderr, "[names] no system bus: %s\n", error->message);
      g_error_free (error);
      return 1;
    }
  fprintf (stderr, "[names] connected as %s\n", g_dbus_connection_get_unique_name (connection));
  g_usleep (STEP_PAUSE_US);

  for (i = 1; ok && i < argc; i++)
    {
      fprintf (stderr, "[names] claiming %s\n", argv[i]);
      /* Flag 4: do not queue; answer 1: we are the primary owner now. */
      ok = call_bus (connection, "RequestName", g_variant_new ("(su)", argv[i], 4u), 1,
                     argv[i]);
      g_usleep (STEP_PAUSE_US);
    }
  for (i = 1; ok && i < argc; i++)
    {
      fprintf (stderr, "[names] releasing %s\n", argv[i]);
      /* Answer 1: released. */
      ok = call_bus (connection, "ReleaseName", g_variant_new ("(s)", argv[i]), 1, argv[i]);
      g_usleep (STEP_PAUSE_US);
    }

  fprintf (stderr, "[names] disconnecting\n");
  g_dbus_connection_close_sync (connection, NULL, NULL);
  g_object_unref (connection);
  return ok ? 0 : 1;
}
