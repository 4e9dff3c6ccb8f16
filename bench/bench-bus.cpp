/* A private dbus-daemon and the emitter service, for the benchmarks only.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef HALVIX_BENCH_SERVICE
#error "HALVIX_BENCH_SERVICE: path of halvix-bench-service, set by the build"
#endif

namespace bench {

namespace {

struct StderrTarget {
  int fd;
};

void
redirect_stderr (gpointer data)
{
  const int fd = static_cast<StderrTarget *> (data)->fd;
  if (fd >= 0)
    dup2 (fd, STDERR_FILENO);
}

/* Reads up to the first newline, giving up at the deadline. */
bool
read_line (int fd, std::string *line, int timeout_ms)
{
  const gint64 deadline = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  line->clear ();
  for (;;)
    {
      const gint64 left_ms = (deadline - g_get_monotonic_time ()) / 1000;
      if (left_ms <= 0)
        return false;
      pollfd pfd = { fd, POLLIN, 0 };
      if (poll (&pfd, 1, static_cast<int> (left_ms)) <= 0)
        continue;
      char c;
      if (read (fd, &c, 1) != 1)
        return false;
      if (c == '\n')
        return true;
      line->push_back (c);
    }
}

}  // namespace

bool
Child::start (const char *const *argv, const char *stderr_path, std::string *line,
              int timeout_ms)
{
  StderrTarget target = { -1 };
  if (stderr_path != nullptr)
    target.fd = open (stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  int out_fd = -1;
  GError *error = nullptr;
  const gboolean spawned = g_spawn_async_with_pipes (
      nullptr, const_cast<char **> (argv), nullptr,
      static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
      redirect_stderr, &target, &pid_, nullptr, &out_fd, nullptr, &error);
  if (target.fd >= 0)
    close (target.fd);
  if (!spawned)
    {
      g_printerr ("Could not start %s: %s\n", argv[0], error->message);
      g_error_free (error);
      pid_ = 0;
      return false;
    }

  const bool ready = read_line (out_fd, line, timeout_ms);
  close (out_fd);
  if (!ready)
    {
      g_printerr ("%s did not come up\n", argv[0]);
      stop ();
    }
  return ready;
}

void
Child::stop ()
{
  if (pid_ == 0)
    return;
  kill (pid_, SIGTERM);
  waitpid (pid_, nullptr, 0);
  g_spawn_close_pid (pid_);
  pid_ = 0;
}

bool
PrivateBus::start (const char *config_file)
{
  char *config_arg = g_strconcat ("--config-file=", config_file, nullptr);
  const char *argv[] = { "dbus-daemon", "--nofork", "--print-address=1", config_arg, nullptr };
  const char *log = g_getenv ("HALVIX_BENCH_BUS_LOG");
  const bool started = daemon_.start (argv, log != nullptr ? log : "/dev/null", &address_, 10000);
  g_free (config_arg);
  return started && !address_.empty ();
}

bool
EmitterService::start (const std::string &address)
{
  const char *argv[] = { HALVIX_BENCH_SERVICE, address.c_str (), nullptr };
  std::string line;
  return service_.start (argv, nullptr, &line, 10000) && line == "ready";
}

void
start_bus_and_service (PrivateBus &bus, EmitterService &service, const char *config_file)
{
  if (!bus.start (config_file))
    {
      std::fprintf (stderr, "Could not start dbus-daemon with %s\n", config_file);
      std::exit (1);
    }
  /* The library watches the system bus; this process's system bus is the
   * private one from here on. */
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address ().c_str (), TRUE);
  if (!service.start (bus.address ()))
    {
      std::fprintf (stderr, "Could not start the emitter service\n");
      bus.stop ();
      std::exit (1);
    }
}

}  // namespace bench
