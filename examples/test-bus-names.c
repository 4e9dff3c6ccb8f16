/* A test of the bus-names example, in C with GLib's test framework and the
 * test kit's C API. It starts the plugin through its entry point and stops
 * it through the stop function, as the host does; in between, the kit's
 * waits iterate the main context the plugin runs in.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bus-names.h"

#include <halvix-testkit.h>

#define CLAIMED_NAME "org.example.Test.Claimed"

typedef struct {
  HalvixTestBus  *bus;
  HalvixTestHost *host;
  gchar          *claimer;      /* unique name of the connection that claimed */
  guint           claim_events; /* events at the time of the claim */
} Fixture;

static gboolean
saw_name_change (gpointer data)
{
  Fixture *f = data;
  guint n = halvix_test_host_n_events (f->host);

  for (guint i = f->claim_events; i < n; i++)
    if (g_strcmp0 (halvix_test_host_event_value (f->host, i, "name"), CLAIMED_NAME) == 0)
      return TRUE;
  return FALSE;
}

/* Claims CLAIMED_NAME on a connection of its own, then disconnects. */
static void
claim_and_release (Fixture *f)
{
  GError *error = NULL;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      halvix_test_bus_get_address (f->bus),
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
      NULL, NULL, &error);
  g_assert_no_error (error);
  f->claimer = g_strdup (g_dbus_connection_get_unique_name (connection));
  f->claim_events = halvix_test_host_n_events (f->host);
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", CLAIMED_NAME, 0u), NULL, G_DBUS_CALL_FLAGS_NONE, -1,
      NULL, &error);
  g_assert_no_error (error);
  g_variant_unref (reply);

  g_assert_true (
      halvix_test_wait_until (saw_name_change, f, "the claimed name's event", 0, &error));
  g_assert_no_error (error);

  f->claim_events = halvix_test_host_n_events (f->host);
  g_dbus_connection_close_sync (connection, NULL, NULL);
  g_object_unref (connection);
  g_assert_true (
      halvix_test_wait_until (saw_name_change, f, "the released name's event", 0, &error));
  g_assert_no_error (error);
}

static void
test_name_changes_become_events (void)
{
  Fixture f = { 0 };
  GError *error = NULL;

  f.bus = halvix_test_bus_new ();
  g_assert_true (halvix_test_bus_start (f.bus, &error));
  g_assert_no_error (error);
  halvix_test_bus_use_as_system_bus (f.bus);
  f.host = halvix_test_host_new ();

  guint (*stop) (gpointer plugin) = NULL;
  gpointer plugin = halvix_plugin_entry (halvix_test_host_get_producer_ref (f.host), &stop);
  g_assert_nonnull (plugin);
  g_assert_nonnull (stop);

  /* "service-state" up: the bus daemon itself is the service. */
  g_assert_true (halvix_test_host_wait_for_events (f.host, 1, 0, &error));
  g_assert_no_error (error);
  g_assert_cmpstr (halvix_test_host_event_name (f.host, 0), ==, "service-state");
  g_assert_cmpstr (halvix_test_host_event_value (f.host, 0, "state"), ==, "up");

  claim_and_release (&f);
  g_assert_cmpuint (stop (plugin), ==, 0);

  /* The claimed name's owner came, then went. */
  guint n = halvix_test_host_n_events (f.host);
  GPtrArray *changes = g_ptr_array_new ();
  for (guint i = 0; i < n; i++)
    if (g_strcmp0 (halvix_test_host_event_value (f.host, i, "name"), CLAIMED_NAME) == 0)
      {
        g_assert_cmpstr (halvix_test_host_event_name (f.host, i), ==, "name-owner-changed");
        g_ptr_array_add (changes, GUINT_TO_POINTER (i));
      }
  g_assert_cmpuint (changes->len, ==, 2);
  guint came = GPOINTER_TO_UINT (changes->pdata[0]), went = GPOINTER_TO_UINT (changes->pdata[1]);
  g_assert_cmpstr (halvix_test_host_event_value (f.host, came, "old_owner"), ==, "");
  g_assert_cmpstr (halvix_test_host_event_value (f.host, came, "new_owner"), ==, f.claimer);
  g_assert_cmpstr (halvix_test_host_event_value (f.host, went, "old_owner"), ==, f.claimer);
  g_assert_cmpstr (halvix_test_host_event_value (f.host, went, "new_owner"), ==, "");
  g_ptr_array_unref (changes);
  /* Both events were withdrawn by the stop function. */
  g_assert_cmpuint (halvix_test_host_n_declarations (f.host), ==, 2);
  g_assert_cmpuint (halvix_test_host_n_withdrawals (f.host), ==, 2);

  g_free (f.claimer);
  halvix_test_host_free (f.host);
  halvix_test_bus_free (f.bus);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  halvix_test_log_guard_install (NULL, NULL);
  g_test_add_func ("/bus-names/name-changes-become-events", test_name_changes_become_events);
  return g_test_run ();
}
