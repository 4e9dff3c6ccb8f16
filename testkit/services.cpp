/* Services in child processes: a program expected to own a name on a bus,
 * started (waiting until it owns it), killed or awaited, and the
 * connection the kit talks to it on.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <unistd.h>

#include <csignal>
#include <string>

using namespace halvix::testkit;

// Runs a program as a child process and counts it as started once its bus name is owned. A start
// resolves the address, readies the control connection, spawns the child and waits for the name;
// kill and wait_exit both finish in service_reap(), which returns the record to its stopped state.
// The pid is the shared mark of that state: above 0 from spawn to reap. The connection outlives a
// stop, so that the next start can reuse it.
struct _HalvixTestService {
  std::string      address;       /* empty: the system bus's at start */
  HalvixTestBus   *bus = nullptr; /* or this bus's address at start */
  std::string      bus_name;
  StrvPtr          argv;
  // Set only by a successful start and emptied by service_reap().
  std::string      unique_name;
  // What the connection was made for; a different address at the next start means a new
  // connection.
  std::string      connection_address;
  GDBusConnection *connection = nullptr;
  GPid             pid = 0;
  int              stdout_fd = -1; /* EOF when the child has gone */
};

namespace halvix::testkit {

HalvixTestService *
service_new (const char *address, HalvixTestBus *bus, const char *bus_name,
             const char *const *argv)
{
  auto *service = new HalvixTestService ();
  service->address = address != nullptr ? address : "";
  service->bus = bus;
  service->bus_name = bus_name;
  // The argument vector is copied, so the caller may free its own; the bus is only borrowed and
  // must outlive the service's use of it.
  service->argv.reset (g_strdupv (const_cast<char **> (argv)));
  return service;
}

}  // namespace halvix::testkit

namespace {

// Resolved anew at each start, so a bus that comes back at another address is followed. A given
// bus has precedence, and when it has no address the result is empty rather than a fallback to the
// environment.
std::string
service_address (const HalvixTestService *service)
{
  if (service->bus != nullptr)
    {
      const char *address = halvix_test_bus_get_address (service->bus);
      return address != nullptr ? address : "";
    }
  if (!service->address.empty ())
    return service->address;
  const char *system = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  return system != nullptr ? system : "";
}

/* Whether @connection still reaches its bus. Right after a bus restart
 * GIO may not have noticed the close yet; a round trip makes it notice
 * (a name watch subscribed on it then would be a GIO critical). */
bool
still_connected (GDBusConnection *connection)
{
  if (g_dbus_connection_is_closed (connection))
    return false;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr,
      nullptr);
  if (reply == nullptr)
    return false;
  g_variant_unref (reply);
  return true;
}

/* The control connection for @address, made anew when the bus changed or
 * the old one closed. */
bool
ensure_connection (HalvixTestService *service, const std::string &address, GError **error)
{
  if (service->connection != nullptr &&
      (service->connection_address != address || !still_connected (service->connection)))
    g_clear_object (&service->connection);
  if (service->connection != nullptr)
    return true;

  GError *local = nullptr;
  if (is_system_bus_address (address.c_str ()))
    {
      service->connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &local);
      /* GIO may still hand out the shared connection to the bus that went
       * (it lets go of it only once the close reached its main context):
       * then one of our own. */
      if (service->connection != nullptr && !still_connected (service->connection))
        {
          g_clear_object (&service->connection);
          service->connection = private_connection (address.c_str (), &local);
        }
    }
  else
    service->connection = private_connection (address.c_str (), &local);
  if (service->connection == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "No connection to %s: %s",
                   address.c_str (), local->message);
      g_error_free (local);
      return false;
    }
  service->connection_address = address;
  return true;
}

// Blocks until the child has ended, so callers first signal it or see its output close.
int
service_reap (HalvixTestService *service)
{
  const int status = reap_child (service->pid);
  // Cleared at once, because the system may reuse the number after the reap.
  service->pid = 0;
  close (service->stdout_fd);
  service->stdout_fd = -1;
  /* The next owner (or the next test) must not see this one's name. */
  if (service->connection != nullptr && !g_dbus_connection_is_closed (service->connection) &&
      !service->unique_name.empty ())
    wait_for_name (service->connection, service->unique_name.c_str (), false, -1, nullptr,
                   nullptr);
  // Cleared only now, as the wait above needs it. After a failed start it is already empty and
  // that wait is skipped.
  service->unique_name.clear ();
  return status;
}

}  // namespace

HalvixTestService *
halvix_test_service_new (const char *address, const char *bus_name, const char *const *argv)
{
  g_return_val_if_fail (bus_name != nullptr && g_dbus_is_name (bus_name), nullptr);
  g_return_val_if_fail (argv != nullptr && argv[0] != nullptr, nullptr);
  return service_new (address, nullptr, bus_name, argv);
}

void
halvix_test_service_free (HalvixTestService *service)
{
  if (service == nullptr)
    return;
  // Does nothing when the service is not running. It must come before the connection is dropped,
  // since reaping watches the name on it.
  halvix_test_service_kill (service, SIGKILL);
  g_clear_object (&service->connection);
  delete service;
}

gboolean
halvix_test_service_start (HalvixTestService *service, GError **error)
{
  g_return_val_if_fail (service != nullptr, FALSE);
  if (halvix_test_service_is_running (service))
    return TRUE;

  const std::string address = service_address (service);
  if (address.empty ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "No bus for %s: none given, none running, and no DBUS_SYSTEM_BUS_ADDRESS",
                   service->bus_name.c_str ());
      return FALSE;
    }
  // Done before spawning, so that a connection failure leaves no child to clean up.
  if (!ensure_connection (service, address, error))
    return FALSE;

  if (!spawn_child (service->argv.get (), address.c_str (), nullptr, &service->pid,
                    &service->stdout_fd, error))
    return FALSE;

  std::string owner;
  // The child's standard output doubles as a death notice: if the program exits early, the hangup
  // ends the wait without using up the timeout.
  if (!wait_for_name (service->connection, service->bus_name.c_str (), true, service->stdout_fd,
                      &owner, error))
    {
      halvix_test_service_kill (service, SIGKILL);
      return FALSE;
    }
  service->unique_name = owner;
  return TRUE;
}

// Returns the raw wait status, to be read with WIFSIGNALED() and the like, or -1 when not running.
// The reap has no deadline, so the signal must be one that ends the program.
int
halvix_test_service_kill (HalvixTestService *service, int signal)
{
  g_return_val_if_fail (service != nullptr, -1);
  if (!halvix_test_service_is_running (service))
    return -1;
  ::kill (service->pid, signal);
  return service_reap (service);
}

gboolean
halvix_test_service_wait_exit (HalvixTestService *service, int *status, GError **error)
{
  g_return_val_if_fail (service != nullptr, FALSE);
  if (!halvix_test_service_is_running (service))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s is not running",
                   service->bus_name.c_str ());
      return FALSE;
    }
  // Reads and discards the output until end of file, which also keeps the child from blocking on a
  // full pipe.
  const bool gone = wait_for_eof (service->stdout_fd, deadline_after (0));
  if (!gone)
    ::kill (service->pid, SIGKILL);
  // Reaped on timeout too, after the SIGKILL: the service is stopped and the status filled in even
  // when the result is FALSE.
  const int wait_status = service_reap (service);
  if (status != nullptr)
    *status = wait_status;
  if (!gone)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                 "Timed out after %u ms waiting for the service %s to exit",
                 HALVIX_TEST_DEFAULT_TIMEOUT_MS, service->bus_name.c_str ());
  return gone;
}

gboolean
halvix_test_service_is_running (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, FALSE);
  // Tells whether a child is still to be reaped, not whether it is alive: one that exited by
  // itself counts as running until kill or wait_exit.
  return service->pid > 0;
}

GPid
halvix_test_service_get_pid (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, 0);
  return service->pid;
}

const char *
halvix_test_service_get_bus_name (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, nullptr);
  return service->bus_name.c_str ();
}

// NULL while stopped. The string belongs to the service and does not survive a kill or wait_exit.
const char *
halvix_test_service_get_unique_name (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, nullptr);
  return or_null (service->unique_name);
}

// Borrowed, and NULL before the first start. A later start may replace it, so take a reference to
// keep it.
GDBusConnection *
halvix_test_service_get_connection (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, nullptr);
  return service->connection;
}
