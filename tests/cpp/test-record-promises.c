/* Two promises of halvix.h that code built on the records relies on, the
 * C++ layer first: HalvixPluginDbus.connections is keyed by
 * GINT_TO_POINTER (id), and a handler connected to a record's proxy with
 * the record as its data is disconnected while the record still holds
 * the proxy, whenever the record lets go of it (the name vanishes, the id
 * is registered again, the plugin is deinitialised).
 *
 * On a private bus of its own (the test kit's), with halvix-test-service
 * in a child.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <evhost.h>
#include <halvix-testkit.h>

#include <signal.h>
#include <unistd.h>

#define METHODS "org.halvix.Test.Methods"
#define PROPERTIES "org.freedesktop.DBus.Properties"
#define OBJECT0 "/org/halvix/Test/Object0"
#define OBJECT1 "/org/halvix/Test/Object1"

static HalvixTestBus *bus;
static gchar *service_name;
static HalvixTestService *service;

typedef struct {
  int ups;
  int downs;
} Counts;

static void
on_up (HalvixPluginDbus *plugin)
{
  ((Counts *) plugin->user_data)->ups++;
}

static void
on_down (HalvixPluginDbus *plugin)
{
  ((Counts *) plugin->user_data)->downs++;
}

/* ---- Bounded waits ---------------------------------------------------- */

typedef struct {
  const int *counter;
  int        value;
} Reached;

static gboolean
reached (gpointer data)
{
  const Reached *r = data;
  return *r->counter >= r->value;
}

static gboolean
wait_for (const int *counter, int value)
{
  Reached r = {counter, value};
  GError *error = NULL;
  const gboolean ok = halvix_test_wait_until (reached, &r, "a service-up or -down", 0, &error);
  g_assert_no_error (error);
  return ok;
}

/* ---- The bus and the service ------------------------------------------ */

static void
start_bus (void)
{
  bus = halvix_test_bus_new ();
  GError *error = NULL;
  g_assert_true (halvix_test_bus_start (bus, &error));
  g_assert_no_error (error);
  halvix_test_bus_use_as_system_bus (bus);

  service_name = g_strdup_printf ("org.halvix.Test.Promises.p%d", (int) getpid ());
  const char *argv[] = {HALVIX_TEST_SERVICE, "--address", halvix_test_bus_get_address (bus),
                        "--name", service_name, NULL};
  service = halvix_test_service_new (NULL, service_name, argv);
}

static void
start_service (void)
{
  GError *error = NULL;
  g_assert_true (halvix_test_service_start (service, &error));
  g_assert_no_error (error);
}

static void
stop_service (void)
{
  halvix_test_service_kill (service, SIGTERM);
}

/* ---- Watched handlers ------------------------------------------------- */

/* One handler per proxy, with the record as its data. Its destroy notify
 * runs when it is disconnected and notes whether the record still held the
 * proxy then. */
typedef struct {
  HalvixPluginDbusConnection *record;
  GDBusProxy                 *proxy; /* our own reference */
  gboolean                    method; /* else the property proxy */
  gboolean                    disconnected;
  gboolean                    held_when_disconnected;
} Watch;

static Watch watches[2];

static void
on_signal (void)
{
}

static void
on_disconnected (gpointer data, GClosure *closure)
{
  (void) closure;
  for (guint i = 0; i < G_N_ELEMENTS (watches); i++)
    {
      Watch *w = &watches[i];
      if (w->record != data || w->disconnected)
        continue;
      GDBusProxy *held = w->method ? w->record->method_proxy : w->record->property_proxy;
      w->disconnected = TRUE;
      w->held_when_disconnected = held == w->proxy;
      return;
    }
}

static void
watch_record (HalvixPluginDbusConnection *record)
{
  g_assert_nonnull (record->method_proxy);
  g_assert_nonnull (record->property_proxy);
  for (guint i = 0; i < G_N_ELEMENTS (watches); i++)
    {
      Watch *w = &watches[i];
      w->record = record;
      w->method = i == 0;
      w->proxy = g_object_ref (w->method ? record->method_proxy : record->property_proxy);
      w->disconnected = FALSE;
      w->held_when_disconnected = FALSE;
      g_signal_connect_data (w->proxy, "g-signal", G_CALLBACK (on_signal), record, on_disconnected,
                             0);
    }
}

static void
check_released (const char *what)
{
  for (guint i = 0; i < G_N_ELEMENTS (watches); i++)
    {
      Watch *w = &watches[i];
      g_test_message ("%s, %s proxy", what, w->method ? "method" : "property");
      g_assert_true (w->disconnected);
      g_assert_true (w->held_when_disconnected);
      g_assert_cmpuint (g_signal_handler_find (w->proxy, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL,
                                               w->record), ==, 0);
      g_clear_object (&w->proxy);
    }
}

static HalvixPluginDbusConnection *
lookup (HalvixPluginDbus *plugin, int id)
{
  return g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id));
}

/* ---- Tests ------------------------------------------------------------ */

static void
test_connections_keyed_by_id (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);
  const int ids[] = {7, 0, -3, G_MAXINT, G_MININT};

  for (guint i = 0; i < G_N_ELEMENTS (ids); i++)
    g_assert_true (halvix_plugin_dbus_setup_connection (plugin, ids[i], service_name, OBJECT0,
                                                        METHODS, PROPERTIES));
  g_assert_cmpuint (g_hash_table_size (plugin->connections), ==, G_N_ELEMENTS (ids));
  for (guint i = 0; i < G_N_ELEMENTS (ids); i++)
    {
      HalvixPluginDbusConnection *record = lookup (plugin, ids[i]);
      g_assert_nonnull (record);
      g_assert_cmpint (record->id, ==, ids[i]);
      g_assert_true (record->plugin == plugin);
    }
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, &key, &value))
    g_assert_cmpint (GPOINTER_TO_INT (key), ==, ((HalvixPluginDbusConnection *) value)->id);

  halvix_plugin_dbus_destroy (plugin);
  evhost_producer_free (producer);
}

static void
test_handlers_disconnected_before_release (void)
{
  EvhostProducer *producer = evhost_producer_new ();
  Counts counts = {0, 0};
  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);
  plugin->user_data = &counts;
  plugin->service_up = on_up;
  plugin->service_down = on_down;
  g_assert_true (halvix_plugin_dbus_setup_connection (plugin, 1, service_name, OBJECT0, METHODS,
                                                      PROPERTIES));
  g_assert_true (halvix_plugin_dbus_setup_connection (plugin, 2, service_name, OBJECT1, METHODS,
                                                      PROPERTIES));
  g_assert_true (wait_for (&counts.downs, 1)); /* no owner yet */

  /* The name vanishes. */
  start_service ();
  g_assert_true (wait_for (&counts.ups, 1));
  watch_record (lookup (plugin, 1));
  stop_service ();
  g_assert_true (wait_for (&counts.downs, 2));
  check_released ("after a vanishing");

  /* The id is registered again: the old record goes at once. */
  start_service ();
  g_assert_true (wait_for (&counts.ups, 2));
  watch_record (lookup (plugin, 1));
  g_assert_true (halvix_plugin_dbus_setup_connection (plugin, 1, service_name, OBJECT0, METHODS,
                                                      PROPERTIES));
  check_released ("after registering the id again");

  /* Deinit. */
  watch_record (lookup (plugin, 2));
  halvix_plugin_dbus_destroy (plugin);
  check_released ("after deinit");

  stop_service ();
  evhost_producer_free (producer);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  start_bus ();
  g_test_add_func ("/record-promises/connections-keyed-by-id", test_connections_keyed_by_id);
  g_test_add_func ("/record-promises/handlers-disconnected-before-release",
                   test_handlers_disconnected_before_release);
  const int status = g_test_run ();

  halvix_test_service_free (service);
  halvix_test_bus_free (bus);
  g_free (service_name);
  return status;
}
