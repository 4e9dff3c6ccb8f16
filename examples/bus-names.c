/* bus-names — an example plugin built on libhalvix.
 *
 * Read this file top to bottom: it is written as a walk through everything
 * a D-Bus plugin does. The plugin follows the bus daemon itself, which is
 * there on every Linux machine:
 *
 *   service            org.freedesktop.DBus
 *   object path        /org/freedesktop/DBus
 *   method interface   org.freedesktop.DBus
 *   property interface org.freedesktop.DBus.Properties
 *
 * and turns each NameOwnerChanged signal (a name gained, lost or changed
 * its owner) into a host event carrying the name, the old owner and the
 * new owner. On each start of the service it also makes one method call
 * (ListNames) and reads one property (Features), to show both.
 *
 * The plugin uses nothing but the public header <halvix.h> and GLib: it
 * knows its host only through the producer handle it is given, and the
 * host knows it only through its entry point (Step 7), the one symbol its
 * shared object exports.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/* Log messages of this file carry their own domain, so that the host can
 * tell them from everyone else's (the demo host prints them as
 * "[bus-names] ..."). */
#define G_LOG_DOMAIN "bus-names"

#include "bus-names.h"

#include <halvix.h>

/* ---- Step 1: choose the ids ------------------------------------------------
 *
 * A plugin names its events and its object paths with integers of its own
 * choosing. The library keeps one table for each, so an event id and a path
 * id may share a value; any int is valid. */

enum {
  EVENT_NAME_OWNER_CHANGED = 1, /* list form: name, old_owner, new_owner */
  EVENT_SERVICE_STATE = 2       /* one pair: state -> "up" or "down" */
};

enum {
  PATH_BUS = 1 /* /org/freedesktop/DBus */
};

#define BUS_NAME          "org.freedesktop.DBus"
#define BUS_PATH          "/org/freedesktop/DBus"
#define BUS_INTERFACE     "org.freedesktop.DBus"
#define BUS_PROPERTIES    "org.freedesktop.DBus.Properties"
#define WATCHED_SIGNAL    "NameOwnerChanged"

/* ---- Step 2: the plugin's record ---------------------------------------------
 *
 * A plugin may allocate a HalvixPluginDbus with halvix_plugin_dbus_new() and
 * keep its own state behind #HalvixPluginDbus.user_data, or, as here, begin a
 * record of its own with a whole HalvixPluginDbus and run init and deinit on
 * it. Because the library's record comes first, a BusNamesPlugin pointer is
 * also a HalvixPluginDbus pointer and a HalvixPlugin pointer: the slots below
 * receive a HalvixPluginDbus * and cast it back. */

typedef struct {
  HalvixPluginDbus dbus;     /* must be the first member */

  guint            n_signals;
  guint            n_failures;
} BusNamesPlugin;

static BusNamesPlugin *
bus_names_plugin (HalvixPluginDbus *plugin)
{
  return (BusNamesPlugin *) plugin;
}

/* The plugin-core half of the record, for the event operations. */
static HalvixPlugin *
core (BusNamesPlugin *self)
{
  return &self->dbus.parent;
}

/* ---- Step 3: declaring events ---------------------------------------------------
 *
 * halvix_plugin_declare_event() hands its two declaration arguments to the
 * host unchanged: what they mean is the host's business. The stand-in host
 * of this tree takes a name (a string that must outlive the declaration)
 * and ignores the second. Only a declared id can be dispatched. */

static gboolean
declare (BusNamesPlugin *self, int id, const char *name)
{
  if (!halvix_plugin_declare_event (core (self), id, (gpointer) name, NULL))
    {
      g_warning ("The host refused the declaration of event \"%s\"", name);
      self->n_failures++;
      return FALSE;
    }
  g_message ("Declared event \"%s\" (id %d)", name, id);
  return TRUE;
}

/* ---- Step 4: dispatching events --------------------------------------------------
 *
 * Two forms. halvix_plugin_dispatch_event() sends one value pair and reports
 * nothing. halvix_plugin_dispatch_event_list() sends any number of pairs,
 * given as a flat GList (key, value, key, value, ...), and reports failures
 * through a GError. The host receives the pointers as they are and is done
 * with them when the call returns, so borrowed strings are fine; the list's
 * spine stays ours to free. */

static void
dispatch_service_state (BusNamesPlugin *self, const char *state)
{
  halvix_plugin_dispatch_event (core (self), EVENT_SERVICE_STATE, (gpointer) "state",
                                (gpointer) state);
}

static void
dispatch_name_owner_changed (BusNamesPlugin *self, const char *name,
                             const char *old_owner, const char *new_owner)
{
  GList *pairs = NULL;
  GError *error = NULL;

  /* Prepending is cheap; build the list back to front. */
  pairs = g_list_prepend (pairs, (gpointer) new_owner);
  pairs = g_list_prepend (pairs, (gpointer) "new_owner");
  pairs = g_list_prepend (pairs, (gpointer) old_owner);
  pairs = g_list_prepend (pairs, (gpointer) "old_owner");
  pairs = g_list_prepend (pairs, (gpointer) name);
  pairs = g_list_prepend (pairs, (gpointer) "name");

  if (!halvix_plugin_dispatch_event_list (core (self), EVENT_NAME_OWNER_CHANGED, pairs,
                                          &error))
    {
      /* The host may refuse without a reason, so error can stay NULL. */
      g_warning ("Could not dispatch %s for %s: %s", WATCHED_SIGNAL, name,
                 error != NULL ? error->message : "refused by the host");
      g_clear_error (&error);
      self->n_failures++;
    }
  g_list_free (pairs);
}

/* ---- Step 5: the D-Bus slots -------------------------------------------------------
 *
 * The library watches the bus name and calls three slots of ours, always in
 * the main context that was thread-default when we registered the first
 * object path (here: the main thread's default context):
 *
 *   service_up       the name has an owner and every registered path has its
 *                    proxies: subscribe and make calls now. It runs again after
 *                    each reappearance, and subscriptions do not survive a
 *                    vanishing, so this is where they are (re)made.
 *   service_down     the name lost its owner (or the bus went away); proxies
 *                    and subscriptions are gone already.
 *   signal_received  a signal that passed the plugin's one filter; the
 *                    parameters are borrowed for the call. */

/* ListNames returns (as): report how many names the bus knows. */
static void
report_name_count (BusNamesPlugin *self)
{
  GError *error = NULL;
  GVariant *reply = halvix_plugin_dbus_method_call (&self->dbus, PATH_BUS, "ListNames", NULL,
                                                    &error);
  if (reply == NULL)
    {
      g_warning ("ListNames failed: %s", error->message);
      g_error_free (error);
      self->n_failures++;
      return;
    }

  /* The reply is ours (transfer full), as GIO returned it. */
  GVariant *names = g_variant_get_child_value (reply, 0);
  g_message ("ListNames: %" G_GSIZE_FORMAT " names on the bus", g_variant_n_children (names));
  g_variant_unref (names);
  g_variant_unref (reply);
}

/* A property read is the standard Get call: (interface, property) in, one
 * variant out. Features is an array of strings. */
static void
report_features (BusNamesPlugin *self)
{
  GError *error = NULL;
  /* A floating parameters value is consumed by the call. */
  GVariant *reply = halvix_plugin_dbus_get_property (
      &self->dbus, PATH_BUS, g_variant_new ("(ss)", BUS_INTERFACE, "Features"), &error);
  if (reply == NULL)
    {
      g_warning ("Reading the Features property failed: %s", error->message);
      g_error_free (error);
      self->n_failures++;
      return;
    }

  GVariant *value = NULL;
  g_variant_get (reply, "(v)", &value);
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_STRING_ARRAY))
    {
      const gchar **features = g_variant_get_strv (value, NULL);
      gchar *joined = g_strjoinv (", ", (gchar **) features);
      g_message ("Features: [%s]", joined);
      g_free (joined);
      g_free (features);
    }
  else
    {
      g_warning ("Features has the unexpected type %s", g_variant_get_type_string (value));
      self->n_failures++;
    }
  g_variant_unref (value);
  g_variant_unref (reply);
}

static void
on_service_up (HalvixPluginDbus *plugin)
{
  BusNamesPlugin *self = bus_names_plugin (plugin);

  g_message ("%s is up", plugin->bus_name);

  /* The filter is plugin-wide; the id picks the object path to listen on. */
  if (!halvix_plugin_dbus_setup_signal (plugin, PATH_BUS, WATCHED_SIGNAL, NULL))
    {
      g_warning ("Could not subscribe to %s", WATCHED_SIGNAL);
      self->n_failures++;
    }
  else
    g_message ("Subscribed to %s on %s", WATCHED_SIGNAL, BUS_PATH);

  /* Both calls block until the reply: keep them short, and out of busy
   * paths, since no other D-Bus callback of this plugin runs meanwhile. */
  report_name_count (self);
  report_features (self);

  dispatch_service_state (self, "up");
}

static void
on_service_down (HalvixPluginDbus *plugin)
{
  g_message ("%s is gone; waiting for it to come back", plugin->bus_name);
  dispatch_service_state (bus_names_plugin (plugin), "down");
}

static void
on_signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  BusNamesPlugin *self = bus_names_plugin (plugin);
  const gchar *name, *old_owner, *new_owner;

  (void) id; /* one path only; a plugin with several tells them apart by id */

  /* Never trust a signal's shape: check before unpacking. */
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sss)")))
    return;

  /* "&s" borrows the strings from parameters, which lives for this call:
   * long enough, since the host is done with them when dispatch returns. */
  g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  self->n_signals++;
  dispatch_name_owner_changed (self, name, old_owner, new_owner);
}

/* ---- Step 6: starting -------------------------------------------------------------
 *
 * The host starts the plugin in a main context that it iterates itself (the
 * thread-default one of the calling thread): the plugin declares, registers
 * and returns at once; everything else happens in the slots above. */

static BusNamesPlugin *
bus_names_plugin_start (gconstpointer producer_ref)
{
  BusNamesPlugin *self = g_new0 (BusNamesPlugin, 1);

  /* Init on our own storage: installs the default operations and reads the
   * producer handle through producer_ref. */
  halvix_plugin_dbus_init (&self->dbus, producer_ref);

  /* The three slots that have no default are ours to fill, before the first
   * registration starts the name watch. */
  self->dbus.service_up = on_service_up;
  self->dbus.service_down = on_service_down;
  self->dbus.signal_received = on_signal_received;

  /* Declare first: events may go out as soon as the service is up. */
  declare (self, EVENT_NAME_OWNER_CHANGED, "name-owner-changed");
  declare (self, EVENT_SERVICE_STATE, "service-state");

  /* The first registration fixes the bus name and both interfaces and
   * starts watching the name on the system bus, in the thread-default main
   * context of this thread. Proxies come when the name has an owner. */
  if (!halvix_plugin_dbus_setup_connection (&self->dbus, PATH_BUS, BUS_NAME, BUS_PATH,
                                            BUS_INTERFACE, BUS_PROPERTIES))
    {
      g_warning ("Could not register %s", BUS_PATH);
      self->n_failures++;
    }

  g_message ("Watching %s on the system bus; SIGINT or SIGTERM stops", BUS_NAME);
  return self;
}

/* ---- Step 7: stopping ----------------------------------------------------------------
 *
 * The host stops the plugin from ordinary code, between two iterations of
 * its main context (the stand-in host's runner on SIGINT or SIGTERM), never
 * from a signal handler. */

static guint
bus_names_plugin_stop (gpointer plugin)
{
  BusNamesPlugin *self = plugin;
  guint failures;

  g_message ("Stopping");

  /* Deinit would withdraw every declared event by itself; withdrawing them
   * here lets the plugin say so. Deinit then stops the watch and frees the
   * records, proxies and strings. It does not run service_down. */
  halvix_plugin_undeclare_event (core (self), EVENT_NAME_OWNER_CHANGED);
  halvix_plugin_undeclare_event (core (self), EVENT_SERVICE_STATE);
  g_message ("Undeclared every event; %u signals turned into events", self->n_signals);
  halvix_plugin_dbus_deinit (&self->dbus);
  failures = self->n_failures;
  g_free (self);
  return failures;
}

/* ---- Step 8: the entry point -----------------------------------------------------------
 *
 * A host loads the plugin's shared object and calls one function of it by
 * name; what that name and its signature are is the host's convention. For
 * the stand-in host's runner (`halvix-run bus-names.so`) it is this one.
 * HALVIX_PLUGIN_EXPORT keeps it exported although the plugin is built with
 * -fvisibility=hidden, which keeps every other symbol of the file private. */

HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, guint (**stop) (gpointer plugin))
{
  *stop = bus_names_plugin_stop;
  return bus_names_plugin_start (producer_ref);
}
