/* The bus daemon's standard error, relayed without one line: run as root
 * without CAP_SYS_RESOURCE (a container, say), dbus-daemon fails to raise
 * its file-descriptor limit to 65536 and says so at every start. Lowering
 * the child's limit does not help (it tries whenever the limit is below
 * 65536), so that line alone is dropped; everything else the daemon says
 * reaches the test's standard error, as before. A bus with a log file
 * (halvix_test_bus_set_log_file()) writes it all there itself.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvix::testkit {

namespace {

constexpr char kFdLimitLine[] = "Failed to set fd limit to 65536: Operation not permitted";

struct Relay {
  int from; /* the pipe's read end */
  int to;   /* a copy of the test's standard error */
};

void
write_all (int fd, const char *data, std::size_t size)
{
  while (size > 0)
    {
      const ssize_t n = write (fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      data += n;
      size -= static_cast<std::size_t> (n);
    }
}

/* Until the daemon (and whatever inherited its standard error) is gone. */
gpointer
relay_lines (gpointer data)
{
  auto *relay = static_cast<Relay *> (data);
  std::string pending;
  char buffer[4096];
  for (;;)
    {
      const ssize_t n = read (relay->from, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n > 0)
        pending.append (buffer, static_cast<std::size_t> (n));
      std::size_t end;
      while ((end = pending.find ('\n')) != std::string::npos || (n <= 0 && !pending.empty ()))
        {
          const std::size_t length = end != std::string::npos ? end + 1 : pending.size ();
          if (pending.substr (0, length).find (kFdLimitLine) == std::string::npos)
            write_all (relay->to, pending.data (), length);
          pending.erase (0, length);
        }
      if (n <= 0)
        break;
    }
  close (relay->from);
  close (relay->to);
  delete relay;
  return nullptr;
}

}  // namespace

int
daemon_stderr (GError **error)
{
  const int to = fcntl (STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  int ends[2];
  if (to < 0 || pipe2 (ends, O_CLOEXEC) < 0)
    {
      const int saved = errno;
      if (to >= 0)
        close (to);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "Could not start %s: Could not make a pipe for its log: %s",
                   HALVIX_TESTKIT_DBUS_DAEMON, g_strerror (saved));
      return -1;
    }
  /* Detached: it ends by itself at end of file. */
  g_thread_unref (g_thread_new ("halvix-bus-log", relay_lines, new Relay{ends[0], to}));
  return ends[1];
}

}  // namespace halvix::testkit
