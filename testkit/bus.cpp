/* The private bus: a dbus-daemon of the test's own in a temporary
 * directory, started (waiting for its address), stopped and restarted.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <csignal>
#include <string>

#ifndef HALVIX_TESTKIT_DBUS_DAEMON
#error "HALVIX_TESTKIT_DBUS_DAEMON must name the dbus-daemon program"
#endif

using namespace halvix::testkit;

namespace {

// Creates the directory on first need, whether that is a start or an added service. A non-empty
// bus->dir marks it as made, so services added before the first start end up in the same place the
// daemon is later started from.
bool
ensure_dir (HalvixTestBus *bus, GError **error)
{
  if (!bus->dir.empty ())
    return true;
  char *dir = halvix_test_make_temp_dir ("bus", error);
  if (dir == nullptr)
    return false;
  bus->dir = dir;
  g_free (dir);
  g_mkdir ((bus->dir + "/services").c_str (), 0700);
  return true;
}

/* Writes the configuration and spawns the daemon; its address comes on
 * *@stdout_fd, its log goes where the bus's log file says. */
bool
spawn_daemon (HalvixTestBus *bus, int *stdout_fd, GError **error)
{
  const std::string socket = socket_path (bus);
  g_remove (socket.c_str ()); /* left by a killed daemon */
  const std::string config = bus->dir + "/bus.conf";
  if (!write_config (bus, config, error))
    return false;

  // argv below holds bare pointers into these strings, so they have to stay alive until the spawn
  // has returned.
  const std::string config_arg = "--config-file=" + config;
  const std::string address_arg = "--address=unix:path=" + socket;
  // With --nofork the daemon stays the direct child, so bus->pid is the process to signal and
  // reap. --print-address sends the address to standard output, where halvix_test_bus_start()
  // reads it.
  const char *argv[] = {HALVIX_TESTKIT_DBUS_DAEMON, config_arg.c_str (), "--nofork",
                        "--print-address", address_arg.c_str (), nullptr};
  /* Services the daemon activates find it as the system bus too. */
  const std::string own_address = "unix:path=" + socket;
  /* A log file gets everything, at once; the test's standard error gets
   * everything but the fd-limit line (daemon-log.cpp). */
  if (!bus->log_file.empty ())
    return spawn_child (argv, own_address.c_str (), bus->log_file.c_str (), &bus->pid, stdout_fd,
                        error);
  const int log_fd = daemon_stderr (error);
  if (log_fd < 0)
    return false;
  const bool spawned = spawn_child_fd (argv, own_address.c_str (), log_fd, &bus->pid, stdout_fd,
                                       error);
  // The relay thread ends at end of file, which comes only once every write end of the pipe is
  // closed. Keeping this copy open would leave the thread blocked after the daemon is gone, so it
  // is closed whether or not the spawn worked.
  close (log_fd);
  return spawned;
}

}  // namespace

HalvixTestBus *
halvix_test_bus_new (void)
{
  return new HalvixTestBus ();
}

void
halvix_test_bus_free (HalvixTestBus *bus)
{
  if (bus == nullptr)
    return;
  // The daemon goes first, so that it is no longer using the files removed below. This does
  // nothing on a bus that is not running.
  halvix_test_bus_stop (bus, SIGTERM);
  if (!bus->dir.empty ())
    {
      // g_rmdir() removes only empty directories, so the order is from the inside out: service
      // files, services/, the socket and configuration, then the directory itself.
      const std::string services = bus->dir + "/services";
      if (GDir *dir = g_dir_open (services.c_str (), 0, nullptr))
        {
          while (const char *name = g_dir_read_name (dir))
            g_remove ((services + "/" + name).c_str ());
          g_dir_close (dir);
        }
      g_rmdir (services.c_str ());
      g_remove (socket_path (bus).c_str ());
      g_remove ((bus->dir + "/bus.conf").c_str ());
      g_rmdir (bus->dir.c_str ());
    }
  delete bus;
}

void
halvix_test_bus_set_config_file (HalvixTestBus *bus, const char *path)
{
  g_return_if_fail (bus != nullptr);
  // NULL returns to the empty string, which halvix_test_bus_start() reports as "built in" in its
  // error message.
  bus->config_file = path != nullptr ? path : "";
}

void
halvix_test_bus_set_log_file (HalvixTestBus *bus, const char *path)
{
  g_return_if_fail (bus != nullptr);
  // An empty path makes spawn_daemon() choose the filtered relay to standard error instead of a
  // file.
  bus->log_file = path != nullptr ? path : "";
}

void
halvix_test_bus_set_max_match_rules (HalvixTestBus *bus, guint max_rules)
{
  g_return_if_fail (bus != nullptr);
  bus->max_match_rules = max_rules;
}

void
halvix_test_bus_add_config (HalvixTestBus *bus, const char *xml)
{
  g_return_if_fail (bus != nullptr && xml != nullptr);
  // Fragments accumulate: adding "<a/>" and then "<b/>" gives "<a/>\n<b/>\n".
  bus->extra_config += xml;
  bus->extra_config += "\n";
}

gboolean
halvix_test_bus_add_service (HalvixTestBus *bus, const char *name, const char *const *argv,
                             GError **error)
{
  g_return_val_if_fail (bus != nullptr && name != nullptr, FALSE);
  g_return_val_if_fail (argv != nullptr && argv[0] != nullptr, FALSE);
  // g_dbus_is_name() accepts unique names too, hence the second test: "org.example.Foo" passes,
  // "Foo" fails the first for want of a dot, and ":1.5" is turned down by the second.
  if (!g_dbus_is_name (name) || g_dbus_is_unique_name (name))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "\"%s\" is not a well-known bus name", name);
      return FALSE;
    }
  if (!ensure_dir (bus, error))
    return FALSE;

  if (!write_service_file (bus, name, argv, error))
    return FALSE;
  // Without a running daemon the file is enough, since the service directory is read at the next
  // start.
  if (!halvix_test_bus_is_running (bus))
    return TRUE;

  /* A running daemon reads its service directories again on reload. */
  GDBusConnection *connection = private_connection (bus->address.c_str (), error);
  if (connection == nullptr)
    return FALSE;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReloadConfig", nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
      HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, error);
  // Closing comes before the reply is checked, so both outcomes release the connection. It passes
  // no error location because @error may already hold the failure of the call.
  g_dbus_connection_close_sync (connection, nullptr, nullptr);
  g_object_unref (connection);
  if (reply == nullptr)
    return FALSE;
  g_variant_unref (reply);
  return TRUE;
}

gboolean
halvix_test_bus_start (HalvixTestBus *bus, GError **error)
{
  g_return_val_if_fail (bus != nullptr, FALSE);
  if (halvix_test_bus_is_running (bus))
    return TRUE;
  if (!ensure_dir (bus, error))
    return FALSE;

  // Remembered for two steps: draining the old connection before the spawn, and pointing the
  // system bus at the new daemon once its address is known.
  const bool was_system_bus = is_system_bus (bus);
  forget_closed_connection ();
  /* GIO holds a lost connection until it has told the main context of its
   * closing; only then can it make a new shared one. */
  if (was_system_bus)
    halvix_test_drain_main_context ();

  int out = -1;
  if (!spawn_daemon (bus, &out, error))
    return FALSE;

  std::string line;
  const bool got = read_line (out, deadline_after (0), &line);
  close (out);
  if (!got || line.empty ())
    {
      // spawn_daemon() has already stored the pid, so this stop really kills and reaps the child.
      // Afterwards the bus counts as not running and can be started again.
      halvix_test_bus_stop (bus, SIGKILL);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "dbus-daemon printed no address (configuration %s)",
                   bus->config_file.empty () ? "built in" : bus->config_file.c_str ());
      return FALSE;
    }
  bus->address = line;
  /* A restarted system bus stays the system bus, under its new guid. */
  if (was_system_bus)
    halvix_test_bus_use_as_system_bus (bus);
  return TRUE;
}

void
halvix_test_bus_stop (HalvixTestBus *bus, int signal)
{
  g_return_if_fail (bus != nullptr);
  if (!halvix_test_bus_is_running (bus))
    return;
  const bool system_bus = is_system_bus (bus);
  // This has to precede the signal: with exit-on-close still on, GIO would raise SIGTERM in the
  // test process as soon as the shared connection drops.
  if (system_bus)
    halvix_test_keep_process_on_bus_loss ();
  ::kill (bus->pid, signal);
  reap_child (bus->pid);
  // Zero marks the bus as stopped, so a second stop returns early and never signals a pid the
  // system may have given to another process.
  bus->pid = 0;
  bus->address.clear ();
  if (system_bus)
    let_go_of_lost_connection ();
}

void
halvix_test_bus_kill (HalvixTestBus *bus)
{
  halvix_test_bus_stop (bus, SIGKILL);
}

gboolean
halvix_test_bus_restart (HalvixTestBus *bus, int signal, GError **error)
{
  g_return_val_if_fail (bus != nullptr, FALSE);
  // A bus that is not running passes straight through to the start. The directory survives the
  // stop, so service files and the socket path stay the same.
  halvix_test_bus_stop (bus, signal);
  return halvix_test_bus_start (bus, error);
}

gboolean
halvix_test_bus_is_running (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, FALSE);
  // This reads the kit's own record, set by the spawn and reset by halvix_test_bus_stop(); it does
  // not probe the process.
  return bus->pid > 0;
}

GPid
halvix_test_bus_get_pid (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, 0);
  return bus->pid;
}

const char *
halvix_test_bus_get_address (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, nullptr);
  return or_null (bus->address);
}

const char *
halvix_test_bus_get_dir (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, nullptr);
  // Unlike the address, the directory is kept by a stop, so it can still be read between a stop
  // and the next start.
  return or_null (bus->dir);
}
