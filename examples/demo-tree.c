/* demo-tree — the network-devices demo's service side, on the test kit: a
 * private system bus, an ObjectManager mock standing in for the network
 * daemon, and the host (the command line given, halvix-run with
 * network-devices.so) in a child process. Devices join the tree, one changes
 * its State, one leaves, one more joins; each step waits, bounded, for the
 * event it should cause, and the host's lines are passed on as they come.
 *
 *   demo-tree HOST_COMMAND...
 *
 * Exits 0 when every event came and the host stopped cleanly.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix-testkit.h>
#include <halvix-testkit-objects.h>

#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#define NET_NAME    "org.freedesktop.NetworkManager"
#define NET_MANAGER "/org/freedesktop"
#define NET_DEVICE  "org.freedesktop.NetworkManager.Device"
#define DEVICES     "/org/freedesktop/NetworkManager/Devices/"

typedef struct {
  GDataInputStream *out;   /* the host's stdout */
  GString          *seen;  /* every line so far */
  const char       *awaited;
  guint             times;   /* how often it must have been seen */
} Demo;

static void
on_line (GObject *source, GAsyncResult *result, gpointer data)
{
  Demo *demo = data;
  char *line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source), result, NULL,
                                                     NULL);
  if (line == NULL)
    return;
  printf ("%s\n", line);
  fflush (stdout);
  g_string_append (demo->seen, line);
  g_string_append_c (demo->seen, '\n');
  g_free (line);
  g_data_input_stream_read_line_async (demo->out, G_PRIORITY_DEFAULT, NULL, on_line, demo);
}

static gboolean
seen (gpointer data)
{
  const Demo *demo = data;
  guint n = 0;
  for (const char *at = strstr (demo->seen->str, demo->awaited); at != NULL;
       at = strstr (at + 1, demo->awaited))
    n++;
  return n >= demo->times;
}

static gboolean
await_n (Demo *demo, const char *text, guint times)
{
  GError *error = NULL;
  demo->awaited = text;
  demo->times = times;
  if (halvix_test_wait_until (seen, demo, text, 10000, &error))
    return TRUE;
  fprintf (stderr, "[demo-tree] %s\n", error->message);
  g_error_free (error);
  return FALSE;
}

static gboolean
await (Demo *demo, const char *text)
{
  return await_n (demo, text, 1);
}

static gboolean
tree_read (gpointer mock)
{
  return halvix_test_mock_count_calls (mock, NET_MANAGER, "GetManagedObjects", NULL) > 0;
}

static gboolean
device (HalvixTestMock *mock, int n, const char *name, guint32 state, GError **error)
{
  char path[64];
  g_snprintf (path, sizeof path, DEVICES "%d", n);
  printf ("[demo-tree] device %s joins at %s\n", name, path);
  return halvix_test_mock_add_managed_object (
      mock, path,
      g_variant_new_parsed ("{%s: {'Interface': <%s>, 'State': <%u>}}", NET_DEVICE, name, state),
      error);
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  HalvixTestBus *bus = halvix_test_bus_new ();
  HalvixTestMock *mock = NULL;
  GSubprocess *host = NULL;
  Demo demo = { NULL, g_string_new (NULL), NULL, 0 };
  gboolean ok = FALSE;

  if (argc < 2)
    {
      fprintf (stderr, "usage: %s HOST_COMMAND...\n", argv[0]);
      return 2;
    }
  if (!halvix_test_bus_start (bus, &error))
    goto out;
  halvix_test_bus_use_as_system_bus (bus);
  mock = halvix_test_mock_new_object_manager (bus, NET_NAME, NET_MANAGER);
  if (!halvix_test_mock_start (mock, &error) || !device (mock, 1, "eth0", 100, &error))
    goto out;

  host = g_subprocess_newv ((const gchar *const *) argv + 1, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (host == NULL)
    goto out;
  demo.out = g_data_input_stream_new (g_subprocess_get_stdout_pipe (host));
  g_data_input_stream_read_line_async (demo.out, G_PRIORITY_DEFAULT, NULL, on_line, &demo);
  if (!halvix_test_wait_until (tree_read, mock, "the plugin to read the tree", 10000, &error) ||
      !await (&demo, "\"interface\":\"eth0\""))
    goto out;

  if (!device (mock, 2, "wlan0", 30, &error) || !await (&demo, "\"interface\":\"wlan0\""))
    goto out;
  printf ("[demo-tree] wlan0 activates (State 100)\n");
  if (!halvix_test_mock_set_properties (mock, DEVICES "2", NET_DEVICE,
                                        g_variant_new_parsed ("{'State': <uint32 100>}"), &error) ||
      !await (&demo, "\"state\":\"100\""))
    goto out;
  printf ("[demo-tree] wlan0 leaves\n");
  if (!halvix_test_mock_remove_managed_object (mock, DEVICES "2", &error) ||
      !await (&demo, "net-device-removed"))
    goto out;
  if (!device (mock, 3, "usb0", 20, &error) || !await (&demo, "\"interface\":\"usb0\""))
    goto out;
  printf ("[demo-tree] the daemon stops: every device is reported gone\n");
  halvix_test_mock_kill (mock);
  if (!await_n (&demo, "net-device-removed", 3))
    goto out;
  ok = TRUE;

out:
  if (error != NULL)
    fprintf (stderr, "[demo-tree] %s\n", error->message);
  g_clear_error (&error);
  if (host != NULL)
    {
      g_subprocess_send_signal (host, SIGTERM);
      g_subprocess_wait (host, NULL, NULL);
      ok = ok && g_subprocess_get_if_exited (host) && g_subprocess_get_exit_status (host) == 0;
      g_object_unref (host);
    }
  g_clear_object (&demo.out);
  g_string_free (demo.seen, TRUE);
  if (mock != NULL)
    halvix_test_mock_free (mock);
  halvix_test_bus_free (bus);
  return ok ? 0 : 1;
}
