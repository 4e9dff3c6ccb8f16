/* Child processes: spawning them so that they die with the test process,
 * reading their pipes against a deadline, and reaping them.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace halvix::testkit {

namespace {

struct ChildSetup {
  int stderr_fd = -1; /* -1: the test's own standard error */
};

/* Child setup of every process the kit starts: it dies with the test
 * process, so an aborted test leaves no daemon or service behind. */
void
setup_child (gpointer data)
{
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  const int fd = static_cast<const ChildSetup *> (data)->stderr_fd;
  if (fd >= 0)
    dup2 (fd, STDERR_FILENO);
}

/* The environment of a child: ours, with DBUS_SYSTEM_BUS_ADDRESS set. */
StrvPtr
child_environment (const char *system_bus_address)
{
  char **env = g_get_environ ();
  if (system_bus_address != nullptr)
    env = g_environ_setenv (env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus_address, TRUE);
  return StrvPtr (env);
}

int
remaining_ms (gint64 deadline)
{
  const gint64 left = (deadline - g_get_monotonic_time ()) / 1000;
  return left > 0 ? static_cast<int> (left) : 0;
}

/* Waits until @fd has something to read (or its other end closed); FALSE
 * at @deadline. */
bool
wait_readable (int fd, gint64 deadline)
{
  for (;;)
    {
      struct pollfd pfd = {fd, POLLIN, 0};
      const int ready = poll (&pfd, 1, remaining_ms (deadline));
      if (ready >= 0 || errno != EINTR)
        return ready > 0;
    }
}

}  // namespace

bool
spawn_child (const char *const *argv, const char *system_bus_address, const char *stderr_path,
             GPid *pid, int *stdout_fd, GError **error)
{
  *pid = 0;
  int stderr_fd = -1;
  if (stderr_path != nullptr)
    {
      stderr_fd = open (stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (stderr_fd < 0)
        {
          const int saved = errno;
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                       "Could not start %s: Could not open the log file %s: %s", argv[0],
                       stderr_path, g_strerror (saved));
          return false;
        }
    }
  const bool spawned = spawn_child_fd (argv, system_bus_address, stderr_fd, pid, stdout_fd, error);
  if (stderr_fd >= 0)
    close (stderr_fd);
  return spawned;
}

bool
spawn_child_fd (const char *const *argv, const char *system_bus_address, int stderr_fd,
                GPid *pid, int *stdout_fd, GError **error)
{
  *pid = 0;
  ChildSetup setup;
  setup.stderr_fd = stderr_fd;
  StrvPtr env = child_environment (system_bus_address);
  GError *spawn_error = nullptr;
  const bool spawned = g_spawn_async_with_pipes (
      nullptr, const_cast<char **> (argv), env.get (), G_SPAWN_DO_NOT_REAP_CHILD, setup_child,
      &setup, pid, nullptr, stdout_fd, nullptr, &spawn_error);
  if (!spawned)
    {
      *pid = 0;
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not start %s: %s", argv[0],
                   spawn_error->message);
      g_error_free (spawn_error);
    }
  return spawned;
}

/* Reads one line from @fd, waiting at most until @deadline. */
bool
read_line (int fd, gint64 deadline, std::string *line)
{
  line->clear ();
  for (;;)
    {
      if (!wait_readable (fd, deadline))
        return false;
      char c;
      const ssize_t n = read (fd, &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      if (c == '\n')
        return true;
      line->push_back (c);
    }
}

/* Waits until the other end of @fd is closed (the child has gone). */
bool
wait_for_eof (int fd, gint64 deadline)
{
  for (;;)
    {
      if (!wait_readable (fd, deadline))
        return false;
      char buffer[256];
      const ssize_t n = read (fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return true;
    }
}

/* Returns the wait status. */
int
reap_child (GPid pid)
{
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
  g_spawn_close_pid (pid);
  return status;
}

}  // namespace halvix::testkit
