/* halvix-run — runs one plugin's shared object with the stand-in host.
 *
 *   halvix-run PLUGIN.so [--entry NAME] [--system | --address ADDRESS]
 *
 * Loads PLUGIN.so, calls its entry point (halvix_plugin_entry, or NAME)
 * with a stand-in producer, as evhost.h describes, and iterates the main
 * context until SIGINT or SIGTERM. Then it calls the plugin's stop
 * function, which withdraws its events, and checks that none is left
 * declared. Every event sent is printed on stdout as one JSON line; log
 * messages go to stderr as "[domain] text" (debug and info messages only
 * for the domains G_MESSAGES_DEBUG names), then a one-line summary.
 *
 * The plugin's D-Bus traffic goes to the system bus: this machine's, or
 * the one DBUS_SYSTEM_BUS_ADDRESS names (--system, the default), or
 * ADDRESS (--address, which sets that variable before anything starts).
 *
 * Exit status: 0 after a clean run, 1 when the plugin reported failures or
 * left events declared, 2 on a usage error, 3 when PLUGIN.so or its entry
 * point could not be loaded or the plugin did not start.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <evhost.h>
#include <glib-unix.h>
#include <gmodule.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { EXIT_FAILURES = 1, EXIT_USAGE = 2, EXIT_NOT_LOADED = 3 };

static const char usage_text[] =
    "Usage: halvix-run PLUGIN.so [--entry NAME] [--system | --address ADDRESS]\n"
    "\n"
    "Runs a plugin with the stand-in host until SIGINT or SIGTERM, printing\n"
    "each event it sends as one JSON line.\n"
    "\n"
    "  --entry NAME        the entry point to call (default: " EVHOST_PLUGIN_ENTRY_NAME ")\n"
    "  --system            this machine's system bus, or DBUS_SYSTEM_BUS_ADDRESS (default)\n"
    "  --address ADDRESS   the bus at ADDRESS, used as the system bus\n"
    "\n"
    "Exit status: 0 clean run, 1 failures or events left declared, 2 usage,\n"
    "3 the plugin could not be loaded or did not start.\n";

/* Kept for the life of the process: the plugin's code must stay mapped
 * while anything it registered (GTypes, GIO callbacks) may still run. */
static GModule *plugin_module;

static int
usage_error (const char *problem, const char *argument)
{
  fprintf (stderr, "halvix-run: %s%s%s%s\n", problem, argument != NULL ? " '" : "",
           argument != NULL ? argument : "", argument != NULL ? "'" : "");
  fputs (usage_text, stderr);
  return EXIT_USAGE;
}

static void
print_event (const EvhostEvent *event, gpointer user_data)
{
  char *json = evhost_event_to_json (event);

  (void) user_data;
  fprintf (stdout, "%s\n", json);
  fflush (stdout);
  g_free (json);
}

/* Whether G_MESSAGES_DEBUG asks for the debug and info messages of
 * @domain: "all", or the domain among its words. */
static gboolean
debug_wanted (const char *domain)
{
  const char *wanted = g_getenv ("G_MESSAGES_DEBUG");
  gboolean found = FALSE;
  char **words;

  if (wanted == NULL)
    return FALSE;
  words = g_strsplit_set (wanted, " ,", -1);
  for (char **word = words; *word != NULL && !found; word++)
    found = strcmp (*word, "all") == 0 || (domain != NULL && strcmp (*word, domain) == 0);
  g_strfreev (words);
  return found;
}

/* One short line per message: "[domain] text", with the level when it is
 * not a plain message. */
static void
print_log (const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
           gpointer user_data)
{
  const char *domain = log_domain != NULL ? log_domain : "halvix";
  const char *level = "";

  (void) user_data;
  if (log_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    level = "error: ";
  else if (log_level & G_LOG_LEVEL_WARNING)
    level = "warning: ";
  else if (log_level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG))
    {
      if (!debug_wanted (log_domain))
        return;
      level = "debug: ";
    }
  fprintf (stderr, "[%s] %s%s\n", domain, level, message);
}

static gboolean
on_quit_signal (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_CONTINUE; /* removed after the loop, with its sibling */
}

/* A bare file name means the file in the current directory, as on the
 * command line, not a search of the library path. */
static char *
module_path (const char *plugin)
{
  if (strchr (plugin, '/') == NULL && g_file_test (plugin, G_FILE_TEST_EXISTS))
    return g_build_filename (".", plugin, NULL);
  return g_strdup (plugin);
}

int
main (int argc, char **argv)
{
  const char *plugin_file = NULL, *entry_name = EVHOST_PLUGIN_ENTRY_NAME, *address = NULL;
  gboolean system_bus = FALSE;

  for (int i = 1; i < argc; i++)
    {
      const char *arg = argv[i];
      if (strcmp (arg, "-h") == 0 || strcmp (arg, "--help") == 0)
        {
          fputs (usage_text, stdout);
          return 0;
        }
      else if (strcmp (arg, "--entry") == 0 || strcmp (arg, "--address") == 0)
        {
          if (i + 1 == argc || argv[i + 1][0] == '\0')
            return usage_error ("a value must follow", arg);
          if (strcmp (arg, "--entry") == 0)
            entry_name = argv[++i];
          else
            address = argv[++i];
        }
      else if (strcmp (arg, "--system") == 0)
        system_bus = TRUE;
      else if (arg[0] == '-')
        return usage_error ("unknown option", arg);
      else if (plugin_file != NULL)
        return usage_error ("one plugin at a time; also given", arg);
      else
        plugin_file = arg;
    }
  if (plugin_file == NULL)
    return usage_error ("no plugin given", NULL);
  if (system_bus && address != NULL)
    return usage_error ("--system and --address exclude each other", NULL);

  /* Before anything can start a thread: GIO reads it when it first
   * connects, and setenv() is not safe once other threads run. */
  if (address != NULL)
    g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  g_log_set_default_handler (print_log, NULL);

  char *path = module_path (plugin_file);
  plugin_module = g_module_open (path, G_MODULE_BIND_LOCAL);
  g_free (path);
  if (plugin_module == NULL)
    {
      fprintf (stderr, "halvix-run: cannot load %s: %s\n", plugin_file, g_module_error ());
      return EXIT_NOT_LOADED;
    }
  /* ISO C has no cast from an object pointer to a function pointer. */
  union {
    gpointer              symbol;
    EvhostPluginEntryFunc entry;
  } found = { NULL };
  if (!g_module_symbol (plugin_module, entry_name, &found.symbol) || found.symbol == NULL)
    {
      fprintf (stderr,
               "halvix-run: %s has no entry point '%s' (export it with HALVIX_PLUGIN_EXPORT, "
               "or name another one with --entry)\n",
               plugin_file, entry_name);
      return EXIT_NOT_LOADED;
    }
  EvhostPluginEntryFunc entry = found.entry;

  EvhostProducer *producer = evhost_producer_new ();
  /* It runs for as long as it is left running: keep no call record. */
  evhost_producer_set_recording (producer, FALSE);
  evhost_producer_set_sink (producer, print_event, NULL);

  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  const guint sigint_id = g_unix_signal_add (SIGINT, on_quit_signal, loop);
  const guint sigterm_id = g_unix_signal_add (SIGTERM, on_quit_signal, loop);

  EvhostPluginStopFunc stop = NULL;
  gpointer plugin = entry (&producer, &stop);
  int status = 0;
  if (plugin == NULL || stop == NULL)
    {
      fprintf (stderr, "halvix-run: %s did not start: %s returned %s\n", plugin_file, entry_name,
               plugin == NULL ? "NULL" : "no stop function");
      status = EXIT_NOT_LOADED;
    }
  else
    {
      g_main_loop_run (loop);
      const guint failures = stop (plugin);
      const guint left = evhost_producer_n_declared (producer);
      const guint64 sent = evhost_producer_sent_events (producer);
      if (left > 0)
        fprintf (stderr, "[host] error: %u event%s still declared after the plugin stopped\n",
                 left, left == 1 ? " is" : "s are");
      fprintf (stderr, "[host] summary: %" G_GUINT64_FORMAT " event%s sent, %u failure%s\n", sent,
               sent == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
      status = failures == 0 && left == 0 ? 0 : EXIT_FAILURES;
    }

  g_source_remove (sigint_id);
  g_source_remove (sigterm_id);
  g_main_loop_unref (loop);
  evhost_producer_free (producer);
  return status;
}
