/* A plugin's shared object for the runner's tests. It follows
 * org.example.Runner: each appearance reads the Greeting property and
 * sends "greeting" (text), each Ping signal sends "ping" (what).
 *
 * Besides the standard entry point it exports two for the runner's error
 * paths: one that does not start, one whose stop leaves its event
 * declared.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#define G_LOG_DOMAIN "runner-plugin"

#include <halvix.h>

enum { EVENT_GREETING = 1, EVENT_PING = 2 };
enum { PATH_RUNNER = 1 };

#define RUNNER_NAME      "org.example.Runner"
#define RUNNER_PATH      "/org/example/Runner"
#define RUNNER_INTERFACE "org.example.Runner"

typedef guint (*StopFunc) (gpointer plugin);

HALVIX_PLUGIN_EXPORT gpointer halvix_plugin_entry (gconstpointer producer_ref, StopFunc *stop_func);
HALVIX_PLUGIN_EXPORT gpointer runner_plugin_entry_not_starting (gconstpointer producer_ref,
                                                                StopFunc     *stop_func);
HALVIX_PLUGIN_EXPORT gpointer runner_plugin_entry_leaving_events (gconstpointer producer_ref,
                                                                  StopFunc     *stop_func);

typedef struct {
  /* The D-Bus callbacks receive a HalvixPluginDbus pointer and cast it to RunnerPlugin, which
     works only while this member sits at offset 0. */
  HalvixPluginDbus dbus; /* first */
  /* Grows with each failed declaration, connection, subscription, read or send; stop() returns it. */
  guint            n_failures;
} RunnerPlugin;

static void
send (RunnerPlugin *self, int id, const char *key, const char *value)
{
  /* The list holds key and value in turn and borrows both strings, so they must stay valid until
     the dispatch returns. */
  GList *pairs = g_list_append (g_list_append (NULL, (gpointer) key), (gpointer) value);
  GError *error = NULL;

  if (!halvix_plugin_dispatch_event_list (&self->dbus.parent, id, pairs, &error))
    {
      g_warning ("Could not send event %d: %s", id, error != NULL ? error->message : "refused");
      g_clear_error (&error);
      self->n_failures++;
    }
  /* Frees the nodes only; the strings still belong to the caller. */
  g_list_free (pairs);
}

static void
on_service_up (HalvixPluginDbus *plugin)
{
  RunnerPlugin *self = (RunnerPlugin *) plugin;
  GError *error = NULL;
  GVariant *value = NULL;

  /* Subscribing comes before the property read, so once "greeting" is out the Ping subscription
     has already been made. The runner test depends on this order: it emits Ping as soon as it sees
     the greeting. A failed subscription is counted, and the greeting is still attempted. */
  if (!halvix_plugin_dbus_setup_signal (plugin, PATH_RUNNER, "Ping", NULL))
    self->n_failures++;
  GVariant *reply = halvix_plugin_dbus_get_property (
      plugin, PATH_RUNNER, g_variant_new ("(ss)", RUNNER_INTERFACE, "Greeting"), &error);
  if (reply == NULL)
    {
      g_warning ("Reading Greeting failed: %s", error->message);
      g_error_free (error);
      self->n_failures++;
      return;
    }
  /* Unpacking "v" gives a new reference to the inner value, so value and reply each need their own
     unref. */
  g_variant_get (reply, "(v)", &value);
  /* The text is borrowed from value, so both unrefs must follow the send. A Greeting of another
     type is sent as "?". */
  send (self, EVENT_GREETING, "text",
        g_variant_is_of_type (value, G_VARIANT_TYPE_STRING) ? g_variant_get_string (value, NULL)
                                                            : "?");
  g_variant_unref (value);
  g_variant_unref (reply);
}

static void
on_service_down (HalvixPluginDbus *plugin)
{
  (void) plugin;
}

static void
on_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  const char *what;

  (void) id;
  /* g_variant_get() requires a format that matches the type, so a Ping with other arguments is
     dropped here, without counting as a failure. */
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(s)")))
    return;
  g_variant_get (parameters, "(&s)", &what);
  send ((RunnerPlugin *) plugin, EVENT_PING, "what", what);
}

/* With @watch FALSE the plugin declares its two events but follows no service, so it has nothing
   to send. */
static RunnerPlugin *
start (gconstpointer producer_ref, gboolean watch)
{
  RunnerPlugin *self = g_new0 (RunnerPlugin, 1);

  halvix_plugin_dbus_init (&self->dbus, producer_ref);
  /* The callbacks are set before the connection is set up, so that none is missing when the
     service appears. */
  self->dbus.service_up = on_service_up;
  self->dbus.service_down = on_service_down;
  self->dbus.signal_received = on_signal_received;
  if (!halvix_plugin_declare_event (&self->dbus.parent, EVENT_GREETING, (gpointer) "greeting", NULL) ||
      !halvix_plugin_declare_event (&self->dbus.parent, EVENT_PING, (gpointer) "ping", NULL))
    self->n_failures++;
  if (watch && !halvix_plugin_dbus_setup_connection (&self->dbus, PATH_RUNNER, RUNNER_NAME,
                                                     RUNNER_PATH, RUNNER_INTERFACE,
                                                     "org.freedesktop.DBus.Properties"))
    self->n_failures++;
  g_message ("started");
  return self;
}

static guint
stop (gpointer plugin)
{
  RunnerPlugin *self = plugin;
  /* Read before the structure is freed below. */
  const guint failures = self->n_failures;

  halvix_plugin_dbus_deinit (&self->dbus);
  g_free (self);
  return failures;
}

HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, StopFunc *stop_func)
{
  *stop_func = stop;
  return start (producer_ref, TRUE);
}

/* Returns NULL and leaves *stop_func untouched; the runner is expected to report this as a failed
   start, with status 3. */
HALVIX_PLUGIN_EXPORT gpointer
runner_plugin_entry_not_starting (gconstpointer producer_ref, StopFunc *stop_func)
{
  (void) producer_ref;
  (void) stop_func;
  g_message ("cannot start");
  return NULL;
}

/* Kept reachable, so that leak checkers do not count it: leaving the
 * events declared is the point. volatile: the store must stay although
 * nothing reads it. */
static RunnerPlugin *volatile leaked;

/* Skips the deinit and reports 0 failures, so the runner's status 1 can come only from the events
   left declared. */
static guint
stop_without_withdrawing (gpointer plugin)
{
  leaked = plugin;
  return 0;
}

HALVIX_PLUGIN_EXPORT gpointer
runner_plugin_entry_leaving_events (gconstpointer producer_ref, StopFunc *stop_func)
{
  *stop_func = stop_without_withdrawing;
  return start (producer_ref, FALSE);
}
