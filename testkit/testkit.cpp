/* halvix-testkit (see halvix-testkit.h).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "halvix-testkit.h"

#include <glib-unix.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef HALVIX_TESTKIT_DBUS_DAEMON
#error "HALVIX_TESTKIT_DBUS_DAEMON must name the dbus-daemon program"
#endif
#ifndef HALVIX_TESTKIT_PYTHON
#error "HALVIX_TESTKIT_PYTHON must name the Python interpreter that has dbusmock"
#endif

namespace {

/* ---- Small owners ---------------------------------------------------------- */

struct GFreeDeleter {
  // unique_ptr calls its deleter for non-null pointers alone, so the three deleters here need no
  // null check.
  void operator() (gpointer p) const { g_free (p); }
};
using CharPtr = std::unique_ptr<char, GFreeDeleter>;

struct StrvDeleter {
  void operator() (char **v) const { g_strfreev (v); }
};
using StrvPtr = std::unique_ptr<char *, StrvDeleter>;

struct VariantDeleter {
  void operator() (GVariant *v) const { g_variant_unref (v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

/* Takes a floating reference (or adds one), so that every path frees it. */
VariantPtr
take_variant (GVariant *v)
{
  // Null stays null, which callers read as "no value given". A value that is not floating gains a
  // reference here, so the caller's own reference stays valid. Callers run this before their
  // argument checks, so that a failed check still releases a floating argument.
  return VariantPtr (v != nullptr ? g_variant_ref_sink (v) : nullptr);
}

// Turns a timeout of 0 into the default; other values pass unchanged, so 250 stays 250. Both
// deadline_after and halvix_test_wait_until go through it, so 0 means the same in either.
guint
bound (guint timeout_ms)
{
  return timeout_ms != 0 ? timeout_ms : HALVIX_TEST_DEFAULT_TIMEOUT_MS;
}

/* ---- Child processes ------------------------------------------------------- */

struct ChildSetup {
  int stderr_fd = -1; /* -1: the test's own standard error */
};

/* Child setup of every process the kit starts: it dies with the test
 * process, so an aborted test leaves no daemon or service behind. */
void
setup_child (gpointer data)
{
  // Runs in the child between fork and exec, and the setting survives the exec. It depends on the
  // child being forked directly by the test process, which G_SPAWN_DO_NOT_REAP_CHILD in
  // spawn_child ensures: with an intermediate process as parent, the signal would fire as soon as
  // that one exited.
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  const int fd = static_cast<const ChildSetup *> (data)->stderr_fd;
  // The copy on descriptor 2 has no close-on-exec flag, so it outlives the exec, while the
  // original, opened with O_CLOEXEC, is closed by it.
  if (fd >= 0)
    dup2 (fd, STDERR_FILENO);
}

/* The environment of a child: ours, with DBUS_SYSTEM_BUS_ADDRESS set. */
StrvPtr
child_environment (const char *system_bus_address)
{
  // g_get_environ returns a copy, so the test's own environment is not changed. g_environ_setenv
  // may reallocate the array, hence its result replaces env. With a null address the child sees
  // whatever value the test process has.
  char **env = g_get_environ ();
  if (system_bus_address != nullptr)
    env = g_environ_setenv (env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus_address, TRUE);
  return StrvPtr (env);
}

/* @stderr_path (nullable): a file the child's standard error is appended
 * to. On failure *pid is 0 and @error says "Could not start ARGV0: ...". */
bool
spawn_child (const char *const *argv, const char *system_bus_address, const char *stderr_path,
             GPid *pid, int *stdout_fd, GError **error)
{
  *pid = 0;
  ChildSetup setup;
  if (stderr_path != nullptr)
    {
      // O_APPEND keeps the output of earlier runs when a daemon is restarted with the same log
      // file.
      setup.stderr_fd = open (stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (setup.stderr_fd < 0)
        {
          // errno is saved first, because the calls that build the message may overwrite it.
          const int saved = errno;
          g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                       "Could not start %s: Could not open the log file %s: %s", argv[0],
                       stderr_path, g_strerror (saved));
          return false;
        }
    }
  StrvPtr env = child_environment (system_bus_address);
  GError *spawn_error = nullptr;
  // Without G_SPAWN_SEARCH_PATH, argv[0] has to be a path to the program.
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status to us, so reap_child must be called once for
  // each successful spawn. The read end of the child's stdout goes to *stdout_fd, and the caller
  // has to close it.
  const bool spawned = g_spawn_async_with_pipes (
      nullptr, const_cast<char **> (argv), env.get (), G_SPAWN_DO_NOT_REAP_CHILD, setup_child,
      &setup, pid, nullptr, stdout_fd, nullptr, &spawn_error);
  // The child has its own copy by now, so the parent's descriptor is closed whether or not the
  // spawn worked.
  if (setup.stderr_fd >= 0)
    close (setup.stderr_fd);
  if (!spawned)
    {
      *pid = 0;
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not start %s: %s", argv[0],
                   spawn_error->message);
      g_error_free (spawn_error);
    }
  return spawned;
}

// Gives a point on the monotonic clock in microseconds: 250 ms adds 250000. The cast comes before
// the multiplication because 5000000 ms times 1000 would not fit in 32 bits.
gint64
deadline_after (guint timeout_ms)
{
  return g_get_monotonic_time () + static_cast<gint64> (bound (timeout_ms)) * 1000;
}

// Rounds down to whole milliseconds: 1999 µs left gives 1, and 999 µs gives 0. A deadline in the
// past also gives 0, since poll would take a negative timeout as "wait forever".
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
      // The remaining time is worked out again on each pass, so a stream of signals can't stretch
      // the wait past the deadline.
      const int ready = poll (&pfd, 1, remaining_ms (deadline));
      // poll reports a hang-up without being asked for it, so a closed pipe also gives a count
      // above 0. An interrupted poll is repeated; another error ends up as false, like a timeout.
      if (ready >= 0 || errno != EINTR)
        return ready > 0;
    }
}

/* Reads one line from @fd, waiting at most until @deadline. */
bool
read_line (int fd, gint64 deadline, std::string *line)
{
  // Reads one byte at a time so that nothing after the newline is taken out of the pipe. The
  // newline itself is not stored.
  line->clear ();
  for (;;)
    {
      if (!wait_readable (fd, deadline))
        return false;
      char c;
      const ssize_t n = read (fd, &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      // End of file or a read error before the newline is a failure, even if *line already holds
      // part of a line.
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
  // Reads and discards what the child still prints, so a child with much output does not block on
  // a full pipe before it can exit. End of file comes once each process that holds the write end
  // has closed it.
  for (;;)
    {
      if (!wait_readable (fd, deadline))
        return false;
      char buffer[256];
      const ssize_t n = read (fd, buffer, sizeof buffer);
      // A real read error counts as closed too, since nothing more can be learned from the
      // descriptor. EINTR and EAGAIN go back to waiting, still under the same deadline.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return true;
    }
}

/* Returns the wait status. */
int
reap_child (GPid pid)
{
  // Blocks without a deadline, so a caller must first have sent a signal that ends the process or
  // have seen its output close.
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
  g_spawn_close_pid (pid);
  return status;
}

// The caller owns this connection and may close it without touching the shared one from
// g_bus_get_sync. The message bus flag makes GIO say Hello, which gives the connection a unique
// name. Exit-on-close is off for connections made this way.
GDBusConnection *
private_connection (const char *address, GError **error)
{
  return g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

/* ---- Name watch ------------------------------------------------------------ */

struct OwnerWatch {
  // Tells "no news yet" from "known to have no owner". Without it, a wait for a name's release
  // would end at once, because owner starts out empty.
  bool        reported = false;
  std::string owner; /* empty: no owner */
  bool        want_owner = true;
  bool        child_gone = false;
  bool        released = false; /* the watch let go of us, and of its calls */
};

// GIO reports the name's present state soon after the watch begins, through this function or
// owner_vanished, and then reports each change.
void
owner_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner = owner;
}

// GIO calls this as well when the connection itself closes, so a wait for a release also ends if
// the bus goes away.
void
owner_vanished (GDBusConnection *, const gchar *, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner.clear ();
}

// When an owner is wanted, ":1.5" settles the wait (empty is false, want_owner is true) and an
// empty owner does not. When a release is wanted, it is the other way round. A lost child settles
// either case; wait_for_name then turns it into an error.
gboolean
name_settled (gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  return watch->child_gone || (watch->reported && watch->owner.empty () != watch->want_owner);
}

/* Waits, in a context of its own, until @name is owned (@want_owner) or
 * free; @hangup_fd, when not -1, ends the wait early when the child
 * closes it (dies). */
bool
wait_for_name (GDBusConnection *connection, const char *name, bool want_owner, int hangup_fd,
               std::string *owner, GError **error)
{
  // The watch delivers its callbacks to the context that is thread-default when it is created.
  // With a private one, waiting here does not dispatch the test's own sources.
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);

  OwnerWatch watch;
  watch.want_owner = want_owner;
  // The watch keeps a pointer to the local variable watch, so this function must not return while
  // callbacks can still come. The destroy notify sets released, which is what the end of the
  // function waits for.
  const guint watch_id = g_bus_watch_name_on_connection (
      connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE, owner_appeared, owner_vanished, &watch,
      [] (gpointer data) { static_cast<OwnerWatch *> (data)->released = true; });

  GSource *hangup = nullptr;
  if (hangup_fd >= 0)
    {
      // G_IO_IN is left out on purpose: output from the child neither wakes this source nor is
      // read here.
      hangup = g_unix_fd_source_new (hangup_fd, static_cast<GIOCondition> (G_IO_HUP | G_IO_ERR));
      GUnixFDSourceFunc on_hangup = [] (gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<OwnerWatch *> (data)->child_gone = true;
        // The hang-up condition stays raised, so a source that was kept would fire on every
        // iteration.
        return G_SOURCE_REMOVE;
      };
      g_source_set_callback (hangup, G_SOURCE_FUNC (on_hangup), &watch, nullptr);
      g_source_attach (hangup, context);
    }

  // The text completes "Timed out after N ms waiting for ...".
  CharPtr what (g_strdup_printf (want_owner ? "%s to be owned" : "%s to be released", name));
  bool ok = halvix_test_wait_until (name_settled, &watch, what.get (), 0, error);
  // A lost child outranks an owner that was seen: if both were reported, the wait still fails.
  if (ok && watch.child_gone)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The service exited before owning %s",
                   name);
      ok = false;
    }
  // Written on failure too, with whatever was last reported, so the caller should use it only
  // after success.
  if (owner != nullptr)
    *owner = watch.owner;

  g_bus_unwatch_name (watch_id);
  if (hangup != nullptr)
    {
      // The hangup source may have removed itself already. Destroying it again is harmless,
      // because our own reference keeps it alive until the unref.
      g_source_destroy (hangup);
      g_source_unref (hangup);
    }
  /* Calls the watch still has in flight hold the connection, and would
   * end in this context once nobody iterates it: the connection would
   * outlive its bus, and GIO would hand it out again. */
  const HalvixTestConditionFunc released = [] (gpointer data) -> gboolean {
    return static_cast<OwnerWatch *> (data)->released;
  };
  // A timeout here is ignored and does not change ok, which was decided before the clean-up.
  halvix_test_wait_until (released, &watch, "the name watch to end", 0, nullptr);
  // Runs what is still queued in the private context, which nobody iterates after the pop. So this
  // has to come before the pop.
  halvix_test_drain_main_context ();
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  return ok;
}

}  // namespace

/* ---- Bounded waits -------------------------------------------------------- */

gboolean
halvix_test_wait_until (HalvixTestConditionFunc done, gpointer user_data, const char *what,
                        guint timeout_ms, GError **error)
{
  g_return_val_if_fail (done != nullptr, FALSE);

  // The resolved value is kept for the error message, so a caller that passed 0 sees the real
  // limit.
  const guint timeout = bound (timeout_ms);
  // This is the thread-default context if one was pushed, as wait_for_name does, and the global
  // default otherwise.
  GMainContext *context = g_main_context_ref_thread_default ();
  bool timed_out = false;
  // Besides setting the flag, the timer wakes the blocking iteration below, which could otherwise
  // sleep forever when no other source fires.
  GSource *timer = g_timeout_source_new (timeout);
  g_source_set_callback (
      timer,
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer, context);

  bool ok;
  // The condition is tested before the first iteration, so one that already holds returns at once.
  // It is tested before timed_out as well, so one that came true in the same iteration as the
  // timeout still counts. It is looked at again only after an iteration, so it has to change
  // through something that wakes this context.
  while (!(ok = done (user_data) != FALSE) && !timed_out)
    g_main_context_iteration (context, TRUE);

  // The timer points at the local timed_out, so it must be gone before this function returns.
  g_source_destroy (timer);
  g_source_unref (timer);
  g_main_context_unref (context);
  if (!ok)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timed out after %u ms waiting for %s",
                 timeout, what != nullptr ? what : "a condition");
  return ok;
}

// Dispatches what is ready now, without blocking, and stops at the first iteration that finds
// nothing to do.
void
halvix_test_drain_main_context (void)
{
  GMainContext *context = g_main_context_ref_thread_default ();
  /* Bounded: a source that is always ready must not hang the test. */
  for (int i = 0; i < 1000000 && g_main_context_iteration (context, FALSE); i++)
    {
    }
  g_main_context_unref (context);
}

/* ---- Private system bus ---------------------------------------------------- */

struct _HalvixTestBus {
  std::string config_file;  /* empty: the built-in configuration */
  // 0 writes no limit, which leaves the value to the configuration or to the daemon.
  guint       max_match_rules = 0;
  std::string extra_config;
  std::string log_file;     /* empty: the test's standard error */
  // Made on demand by ensure_dir and kept across restarts, so the socket path and the service
  // files stay the same. Removed by halvix_test_bus_free.
  std::string dir;
  // As the daemon printed it, guid included. Empty from halvix_test_bus_stop until the next
  // successful start.
  std::string address;
  // Above 0 from the spawn until halvix_test_bus_stop has reaped the daemon;
  // halvix_test_bus_is_running looks at nothing else.
  GPid        pid = 0;
};

namespace {

// Leaves the busconfig element open; write_config closes it after adding the rest.
constexpr char kConfigHead[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n";

/* Everything allowed; the address comes from the command line. */
constexpr char kBuiltinConfig[] =
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "  </policy>\n";

// Called by both halvix_test_bus_add_service and halvix_test_bus_start, so services can be added
// before the first start. Later calls find the directory and do nothing.
bool
ensure_dir (HalvixTestBus *bus, GError **error)
{
  if (!bus->dir.empty ())
    return true;
  char *dir = g_dir_make_tmp ("halvix-bus-XXXXXX", error);
  if (dir == nullptr)
    return false;
  bus->dir = dir;
  g_free (dir);
  // Made even when no service is ever added, because write_config names it in each configuration.
  g_mkdir ((bus->dir + "/services").c_str (), 0700);
  return true;
}

// Depends on bus->dir alone, so it means something only after ensure_dir and does not change when
// the daemon is restarted.
std::string
socket_path (const HalvixTestBus *bus)
{
  return bus->dir + "/bus";
}

// Keeps a path from breaking the XML: "a&b" becomes "a&amp;b".
std::string
markup_escape (const std::string &text)
{
  CharPtr escaped (g_markup_escape_text (text.c_str (), -1));
  return escaped.get ();
}

// A caller's configuration file is included rather than copied, so the kit's additions never touch
// it. Paths are escaped, but extra_config goes in as it is, because it is meant to be XML
// elements.
bool
write_config (const HalvixTestBus *bus, const std::string &path, GError **error)
{
  std::string xml = kConfigHead;
  if (bus->config_file.empty ())
    xml += kBuiltinConfig;
  else
    xml += "  <include>" + markup_escape (bus->config_file) + "</include>\n";
  xml += "  <servicedir>" + markup_escape (bus->dir + "/services") + "</servicedir>\n";
  // A value of 5 adds <limit name="max_match_rules_per_connection">5</limit>.
  if (bus->max_match_rules > 0)
    xml += "  <limit name=\"max_match_rules_per_connection\">" +
           std::to_string (bus->max_match_rules) + "</limit>\n";
  xml += bus->extra_config;
  xml += "</busconfig>\n";
  return g_file_set_contents (path.c_str (), xml.c_str (), -1, error);
}

/* Whether DBUS_SYSTEM_BUS_ADDRESS names this bus's socket. */
bool
is_system_bus (const HalvixTestBus *bus)
{
  // Compares by socket path and not by the whole address, because the guid after the comma changes
  // with each start. With the socket /tmp/d/bus, both "unix:path=/tmp/d/bus" and the same text
  // followed by ",guid=..." match, while "unix:path=/tmp/d/bus2" does not. It works while the
  // daemon is stopped, too.
  const char *env = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
  if (env == nullptr || bus->dir.empty ())
    return false;
  const std::string prefix = "unix:path=" + socket_path (bus);
  return g_str_has_prefix (env, prefix.c_str ()) &&
         (env[prefix.size ()] == '\0' || env[prefix.size ()] == ',');
}

// One strong reference for the whole process to the shared system bus connection. GIO itself holds
// that connection weakly, so without this the next user could get a new one with exit-on-close
// switched on again. Set by halvix_test_keep_process_on_bus_loss.
GDBusConnection *kept_connection = nullptr;

/* A call on @connection; TRUE when it failed because the connection is
 * closed. The call goes through the connection's lock, so once it says
 * so, GIO has also queued the news of the closing for the main context. */
bool
call_finds_closed (GDBusConnection *connection)
{
  GError *error = nullptr;
  // GetId takes no arguments and changes nothing on the bus, so it can be repeated freely.
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &error);
  if (reply != nullptr)
    g_variant_unref (reply);
  // A reply, a timeout or an error from the bus all count as not closed.
  const bool closed = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  g_clear_error (&error);
  return closed;
}

/* Once GIO has seen the kept connection close (with exit-on-close off),
 * holding it would only make GIO hand the closed connection out again.
 * Each call waits on the connection's worker, which sees the bus go within
 * a call or two. */
void
let_go_of_lost_connection ()
{
  if (kept_connection == nullptr)
    return;
  // Stops at the first call that finds the connection closed; the limit of 100 keeps a connection
  // that stays open from hanging the test.
  for (int i = 0; i < 100 && !call_finds_closed (kept_connection); i++)
    {
    }
  call_finds_closed (kept_connection);
  // Drops our reference only. The queued news of the closing is delivered when the main context
  // next runs, and halvix_test_bus_start drains it for that reason.
  g_clear_object (&kept_connection);
}

}  // namespace

// Touches neither the disk nor any process; the directory is made by the first call that needs it.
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
  // The daemon has to be gone before its socket and files are removed. This does nothing if the
  // bus is not running.
  halvix_test_bus_stop (bus, SIGTERM);
  if (!bus->dir.empty ())
    {
      const std::string services = bus->dir + "/services";
      if (GDir *dir = g_dir_open (services.c_str (), 0, nullptr))
        {
          // The directory has to be emptied first, since g_rmdir removes only empty directories.
          // The same holds for bus->dir below, which goes last.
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

// Takes effect at the next start, when write_config runs; a running daemon keeps its
// configuration. Null goes back to the built-in one.
void
halvix_test_bus_set_config_file (HalvixTestBus *bus, const char *path)
{
  g_return_if_fail (bus != nullptr);
  bus->config_file = path != nullptr ? path : "";
}

// Read when the daemon is spawned, so a running daemon keeps its present standard error.
void
halvix_test_bus_set_log_file (HalvixTestBus *bus, const char *path)
{
  g_return_if_fail (bus != nullptr);
  bus->log_file = path != nullptr ? path : "";
}

// Applies from the next start; 0 takes the limit out again.
void
halvix_test_bus_set_max_match_rules (HalvixTestBus *bus, guint max_rules)
{
  g_return_if_fail (bus != nullptr);
  bus->max_match_rules = max_rules;
}

// Each call adds to the text of earlier calls, and there is no call to remove it. The elements
// reach the daemon at the next start.
void
halvix_test_bus_add_config (HalvixTestBus *bus, const char *xml)
{
  g_return_if_fail (bus != nullptr && xml != nullptr);
  bus->extra_config += xml;
  bus->extra_config += "\n";
}

gboolean
halvix_test_bus_add_service (HalvixTestBus *bus, const char *name, const char *const *argv,
                             GError **error)
{
  g_return_val_if_fail (bus != nullptr && name != nullptr, FALSE);
  g_return_val_if_fail (argv != nullptr && argv[0] != nullptr, FALSE);
  // g_dbus_is_name also accepts unique names such as ":1.5", which the bus hands out itself and
  // which can't be activated. A valid name contains no slash, so it can be used as a file name
  // below.
  if (!g_dbus_is_name (name) || g_dbus_is_unique_name (name))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "\"%s\" is not a well-known bus name", name);
      return FALSE;
    }
  if (!ensure_dir (bus, error))
    return FALSE;

  std::string exec;
  for (const char *const *arg = argv; *arg != nullptr; arg++)
    {
      // The Exec line is split by shell-like rules, so each argument is quoted: {"/bin/a", "x y"}
      // becomes '/bin/a' 'x y' and arrives as two arguments again.
      CharPtr quoted (g_shell_quote (*arg));
      if (!exec.empty ())
        exec += ' ';
      exec += quoted.get ();
    }
  const std::string text = "[D-BUS Service]\nName=" + std::string (name) + "\nExec=" + exec + "\n";
  // Named after the service, so adding the same name again replaces its earlier definition.
  const std::string path = bus->dir + "/services/" + name + ".service";
  if (!g_file_set_contents (path.c_str (), text.c_str (), -1, error))
    return FALSE;
  // A stopped bus needs no more than the file, because the daemon reads the directory when it
  // starts.
  if (!halvix_test_bus_is_running (bus))
    return TRUE;

  /* A running daemon reads its service directories again on reload. */
  GDBusConnection *connection = private_connection (bus->address.c_str (), error);
  if (connection == nullptr)
    return FALSE;
  // bus.conf is not written again here, so settings changed since the start do not reach the
  // daemon through this reload.
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReloadConfig", nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
      HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, error);
  // Closed before the reply is looked at, so that success and failure both leave the bus without
  // this extra client. If the reload failed, the service file stays in place for the next start.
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

  // Decided up front from the path in the environment, which still carries the guid of the
  // previous run; the new address is put there at the end.
  const bool was_system_bus = is_system_bus (bus);
  // A closed connection would be of no use to the new bus, and our reference would keep GIO
  // handing it out.
  if (kept_connection != nullptr && g_dbus_connection_is_closed (kept_connection))
    g_clear_object (&kept_connection);
  /* GIO holds a lost connection until it has told the main context of its
   * closing; only then can it make a new shared one. */
  if (was_system_bus)
    halvix_test_drain_main_context ();

  const std::string socket = socket_path (bus);
  // The new daemon can't bind its socket while a file of that name exists.
  g_remove (socket.c_str ()); /* left by a killed daemon */
  const std::string config = bus->dir + "/bus.conf";
  // Written at each start, so settings changed while the bus was stopped are picked up.
  if (!write_config (bus, config, error))
    return FALSE;

  const std::string config_arg = "--config-file=" + config;
  const std::string address_arg = "--address=unix:path=" + socket;
  // --nofork keeps the daemon as our direct child, so its pid can be signalled and reaped.
  // --print-address makes it write its address to stdout.
  const char *argv[] = {HALVIX_TESTKIT_DBUS_DAEMON, config_arg.c_str (), "--nofork",
                        "--print-address", address_arg.c_str (), nullptr};
  /* Services the daemon activates find it as the system bus too. */
  const std::string own_address = "unix:path=" + socket;
  int out = -1;
  if (!spawn_child (argv, own_address.c_str (),
                    bus->log_file.empty () ? nullptr : bus->log_file.c_str (), &bus->pid, &out,
                    error))
    return FALSE;

  std::string line;
  // The line serves as the ready signal as well: the daemon prints its address once it listens
  // there. If the daemon exits early, the pipe closes and the wait ends before the deadline.
  const bool got = read_line (out, deadline_after (0), &line);
  close (out);
  if (!got || line.empty ())
    {
      // Reaps the process and sets pid back to 0, so that the bus counts as stopped and can be
      // started again.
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

// Does nothing on a stopped bus. The signal must be one that ends the daemon, because reap_child
// waits for its exit without a deadline.
void
halvix_test_bus_stop (HalvixTestBus *bus, int signal)
{
  g_return_if_fail (bus != nullptr);
  if (!halvix_test_bus_is_running (bus))
    return;
  const bool system_bus = is_system_bus (bus);
  // Has to come before the signal: with exit-on-close still on, GIO would terminate the test
  // process when the bus closes the connection. It also needs a live bus to connect to.
  if (system_bus)
    halvix_test_keep_process_on_bus_loss ();
  ::kill (bus->pid, signal);
  reap_child (bus->pid);
  bus->pid = 0;
  bus->address.clear ();
  // Only after the daemon has been reaped can the calls in let_go_of_lost_connection find the
  // connection closed.
  if (system_bus)
    let_go_of_lost_connection ();
}

void
halvix_test_bus_kill (HalvixTestBus *bus)
{
  halvix_test_bus_stop (bus, SIGKILL);
}

// Directory, socket path, services and settings carry over; the daemon's pid and guid are new. On
// a stopped bus this is a plain start.
gboolean
halvix_test_bus_restart (HalvixTestBus *bus, int signal, GError **error)
{
  g_return_val_if_fail (bus != nullptr, FALSE);
  halvix_test_bus_stop (bus, signal);
  return halvix_test_bus_start (bus, error);
}

// Tells whether a daemon was started and not yet stopped through this kit. It does not ask the
// process, so a daemon that exited by itself counts as running until halvix_test_bus_stop reaps
// it.
gboolean
halvix_test_bus_is_running (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, FALSE);
  return bus->pid > 0;
}

GPid
halvix_test_bus_get_pid (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, 0);
  return bus->pid;
}

// The string belongs to the bus and changes with the next start or stop, so copy it to keep it
// longer.
const char *
halvix_test_bus_get_address (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, nullptr);
  return bus->address.empty () ? nullptr : bus->address.c_str ();
}

// Null until the first start or the first added service has made the directory.
const char *
halvix_test_bus_get_dir (const HalvixTestBus *bus)
{
  g_return_val_if_fail (bus != nullptr, nullptr);
  return bus->dir.empty () ? nullptr : bus->dir.c_str ();
}

// Needs a bus that has been started, as the address is empty otherwise. It changes the environment
// of the test process, which child processes then inherit.
void
halvix_test_bus_use_as_system_bus (const HalvixTestBus *bus)
{
  g_return_if_fail (bus != nullptr && !bus->address.empty ());
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str (), TRUE);
}

void
halvix_test_keep_process_on_bus_loss (void)
{
  GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (connection == nullptr)
    return; /* no bus, so nothing to lose */
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  // If g_bus_get_sync returned the connection that is already kept, it holds two references at
  // this point, so clearing the old one does not destroy it.
  g_clear_object (&kept_connection);
  kept_connection = connection;
}

/* ---- Services in child processes ------------------------------------------- */

struct _HalvixTestService {
  std::string      address;       /* empty: the system bus's at start */
  // Borrowed, not owned: the bus has to outlive the service.
  HalvixTestBus   *bus = nullptr; /* or this bus's address at start */
  std::string      bus_name;
  // A deep copy made by service_new, used again for each start.
  StrvPtr          argv;
  // Empty except between a successful start and the reaping of the process.
  std::string      unique_name;
  // The address that connection was made for; ensure_connection compares it with the present one.
  std::string      connection_address;
  GDBusConnection *connection = nullptr;
  // Above 0 from the spawn until service_reap.
  GPid             pid = 0;
  int              stdout_fd = -1; /* EOF when the child has gone */
};

namespace {

// The argument strings are copied, so make_service may pass pointers into its local variables.
HalvixTestService *
service_new (const char *address, HalvixTestBus *bus, const char *bus_name,
             const char *const *argv)
{
  auto *service = new HalvixTestService ();
  service->address = address != nullptr ? address : "";
  service->bus = bus;
  service->bus_name = bus_name;
  service->argv.reset (g_strdupv (const_cast<char **> (argv)));
  return service;
}

// A bus comes first, then a fixed address, then the environment. A bus that is not running gives
// an empty string and does not fall back to the environment, so the service can't end up on some
// other bus.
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

/* The control connection for @address, made anew when the bus changed or
 * the old one closed. */
bool
ensure_connection (HalvixTestService *service, const std::string &address, GError **error)
{
  // The address of a kit bus contains its guid, so a restarted bus gives a different text even
  // though its socket path is the same, and the old connection is dropped.
  if (service->connection != nullptr &&
      (g_dbus_connection_is_closed (service->connection) ||
       service->connection_address != address))
    g_clear_object (&service->connection);
  if (service->connection != nullptr)
    return true;

  GError *local = nullptr;
  // Uses the shared connection when the service lives on the system bus, and a private one
  // elsewhere. The whole address has to match, guid included.
  if (g_strcmp0 (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"), address.c_str ()) == 0)
    service->connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &local);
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

// Common end of halvix_test_service_kill and halvix_test_service_wait_exit. The process must
// already be signalled or finished, since reap_child blocks.
int
service_reap (HalvixTestService *service)
{
  const int status = reap_child (service->pid);
  service->pid = 0;
  close (service->stdout_fd);
  service->stdout_fd = -1;
  /* The next owner (or the next test) must not see this one's name. */
  if (service->connection != nullptr && !g_dbus_connection_is_closed (service->connection) &&
      !service->unique_name.empty ())
    wait_for_name (service->connection, service->unique_name.c_str (), false, -1, nullptr,
                   nullptr);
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
  // Comes before the connection is dropped, because service_reap uses it to watch the name go
  // away. It does nothing if the service is not running.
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

  // Looked up at each start, so a service bound to a bus follows it through restarts.
  const std::string address = service_address (service);
  if (address.empty ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "No bus for %s: none given, none running, and no DBUS_SYSTEM_BUS_ADDRESS",
                   service->bus_name.c_str ());
      return FALSE;
    }
  // Connecting first means that an unreachable bus is reported without a process having been
  // started.
  if (!ensure_connection (service, address, error))
    return FALSE;

  // The child gets this address as DBUS_SYSTEM_BUS_ADDRESS, so a service that connects to the
  // system bus lands on the same bus as our connection.
  if (!spawn_child (service->argv.get (), address.c_str (), nullptr, &service->pid,
                    &service->stdout_fd, error))
    return FALSE;

  std::string owner;
  // The child's stdout doubles as a sign of life: if it closes before the name is owned, the start
  // fails at once and does not wait for the timeout.
  if (!wait_for_name (service->connection, service->bus_name.c_str (), true, service->stdout_fd,
                      &owner, error))
    {
      // The error is already set. As unique_name is still empty, reaping does not wait for a name.
      halvix_test_service_kill (service, SIGKILL);
      return FALSE;
    }
  service->unique_name = owner;
  return TRUE;
}

// Returns the raw wait status, to be read with WIFSIGNALED, WEXITSTATUS and the like, or -1 if the
// service was not running. The signal must be one that makes the process exit, since the reaping
// waits for it without a deadline.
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
  const bool gone = wait_for_eof (service->stdout_fd, deadline_after (0));
  // A service that outlived the deadline is killed, because service_reap would otherwise block on
  // it. So the service is no longer running after either result.
  if (!gone)
    ::kill (service->pid, SIGKILL);
  const int wait_status = service_reap (service);
  // Filled in after a timeout as well; it then normally shows the SIGKILL sent above.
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

// Null while the service is not running. The string belongs to the service and changes with its
// next start or exit.
const char *
halvix_test_service_get_unique_name (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, nullptr);
  return service->unique_name.empty () ? nullptr : service->unique_name.c_str ();
}

// Borrowed: take a reference to keep it. It can be the shared system bus connection, and it is
// null before the first start has connected.
GDBusConnection *
halvix_test_service_get_connection (const HalvixTestService *service)
{
  g_return_val_if_fail (service != nullptr, nullptr);
  return service->connection;
}

/* ---- Mock services (python-dbusmock) --------------------------------------- */

struct _HalvixTestMock {
  // Borrowed like the one in the service; null means the bus that DBUS_SYSTEM_BUS_ADDRESS names at
  // start.
  HalvixTestBus     *bus = nullptr;
  std::string        template_name; /* empty: an empty mock */
  std::string        parameters;
  // For a template, the name, path and interface stay empty until read_template fills them in at
  // the first start.
  std::string        bus_name;
  std::string        path;
  std::string        interface;
  // Made together with the service, kept across restarts and removed by halvix_test_mock_free.
  std::string        log_dir;
  HalvixTestService *service = nullptr; /* made at the first start */
};

namespace {

// The environment variable wins over the interpreter chosen at build time; an empty value counts
// as not set.
const char *
python ()
{
  const char *override = g_getenv ("HALVIX_TESTKIT_PYTHON");
  return override != nullptr && override[0] != '\0' ? override : HALVIX_TESTKIT_PYTHON;
}

/* Asks python-dbusmock for a template's name, main object and main
 * interface, as its command line would choose them. */
bool
read_template (HalvixTestMock *mock, GError **error)
{
  // Prints the three values on a line each, in the order in which they are read back below. A
  // template without a main interface prints "None" as the third line.
  static const char kScript[] =
      "import sys\n"
      "from dbusmock.mockobject import load_module, OBJECT_MANAGER_IFACE\n"
      "m = load_module(sys.argv[1])\n"
      "iface = getattr(m, 'MAIN_IFACE', None)\n"
      "if iface is None and getattr(m, 'IS_OBJECT_MANAGER', False):\n"
      "    iface = OBJECT_MANAGER_IFACE\n"
      "print(m.BUS_NAME); print(m.MAIN_OBJ); print(iface)\n";
  const char *argv[] = {python (), "-c", kScript, mock->template_name.c_str (), nullptr};
  char *out = nullptr;
  char *err = nullptr;
  int status = 0;
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                     nullptr, &out, &err, &status, error))
    return false;
  CharPtr out_owner (out), err_owner (err);
  // At most 4 pieces: the three values and whatever follows. The output "a\nb\nc\n" gives "a",
  // "b", "c" and an empty string.
  StrvPtr lines (g_strsplit (out, "\n", 4));
  // A template that can't be loaded makes Python exit with an error, and what it wrote to stderr
  // becomes part of our message.
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0 || g_strv_length (lines.get ()) < 3)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "python-dbusmock has no template \"%s\" (%s -m dbusmock): %s",
                   mock->template_name.c_str (), python (), g_strstrip (err));
      return false;
    }
  mock->bus_name = lines.get ()[0];
  mock->path = lines.get ()[1];
  mock->interface = lines.get ()[2];
  return true;
}

// Builds the service once; later starts reuse it with the same arguments and log file. After a
// failure service is still null, so the next start tries again.
bool
make_service (HalvixTestMock *mock, GError **error)
{
  if (mock->service != nullptr)
    return true;
  // Must come first for a template, because service_new below needs the bus name that this finds.
  if (!mock->template_name.empty () && !read_template (mock, error))
    return false;
  char *dir = g_dir_make_tmp ("halvix-mock-XXXXXX", error);
  if (dir == nullptr)
    return false;
  mock->log_dir = dir;
  g_free (dir);

  /* The call log goes to a file: on stdout it could fill the pipe. */
  const std::string log = mock->log_dir + "/calls.log";
  // The vector holds borrowed pointers, into log among others, and that is enough because
  // service_new copies them before this function returns. --system makes the mock use the address
  // that spawn_child puts into its environment.
  std::vector<const char *> argv = {python (), "-m", "dbusmock", "--system", "-l", log.c_str ()};
  if (mock->template_name.empty ())
    {
      argv.push_back (mock->bus_name.c_str ());
      argv.push_back (mock->path.c_str ());
      argv.push_back (mock->interface.c_str ());
    }
  else
    {
      argv.push_back ("-t");
      argv.push_back (mock->template_name.c_str ());
      if (!mock->parameters.empty ())
        {
          argv.push_back ("-p");
          argv.push_back (mock->parameters.c_str ());
        }
    }
  // Both g_strdupv and the spawn find the end of the list by this null.
  argv.push_back (nullptr);
  mock->service = service_new (nullptr, mock->bus, mock->bus_name.c_str (), argv.data ());
  return true;
}

const char *
object_path_or_main (const HalvixTestMock *mock, const char *path)
{
  return path != nullptr ? path : mock->path.c_str ();
}

/* A control call that replies nothing. */
bool
mock_call_unit (HalvixTestMock *mock, const char *path, const char *method, GVariant *args,
                GError **error)
{
  // halvix_test_mock_call takes over floating args, so callers can pass a fresh g_variant_new
  // directly.
  GVariant *reply = halvix_test_mock_call (mock, path, method, args, error);
  if (reply == nullptr)
    return false;
  g_variant_unref (reply);
  return true;
}

}  // namespace

// Only records the values; the process is started by halvix_test_mock_start.
HalvixTestMock *
halvix_test_mock_new (HalvixTestBus *bus, const char *bus_name, const char *path,
                      const char *interface)
{
  g_return_val_if_fail (bus_name != nullptr && g_dbus_is_name (bus_name), nullptr);
  g_return_val_if_fail (path != nullptr && g_variant_is_object_path (path), nullptr);
  g_return_val_if_fail (interface != nullptr && g_dbus_is_interface_name (interface), nullptr);
  auto *mock = new HalvixTestMock ();
  mock->bus = bus;
  mock->bus_name = bus_name;
  mock->path = path;
  mock->interface = interface;
  return mock;
}

// Whether the template exists is found out at the first start and not here.
HalvixTestMock *
halvix_test_mock_new_template (HalvixTestBus *bus, const char *template_name,
                               const char *parameters_json)
{
  g_return_val_if_fail (template_name != nullptr && template_name[0] != '\0', nullptr);
  auto *mock = new HalvixTestMock ();
  mock->bus = bus;
  mock->template_name = template_name;
  mock->parameters = parameters_json != nullptr ? parameters_json : "";
  return mock;
}

void
halvix_test_mock_free (HalvixTestMock *mock)
{
  if (mock == nullptr)
    return;
  // Ends the process before its log is deleted; a mock that was never started has a null service,
  // which is accepted.
  halvix_test_service_free (mock->service);
  if (!mock->log_dir.empty ())
    {
      g_remove ((mock->log_dir + "/calls.log").c_str ());
      g_rmdir (mock->log_dir.c_str ());
    }
  delete mock;
}

gboolean
halvix_test_mock_start (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  if (halvix_test_mock_is_running (mock))
    return TRUE;
  if (!make_service (mock, error) || !halvix_test_service_start (mock->service, error))
    return false;
  /* The name is taken before a template has made its objects; the mock
   * answers calls only once it has. */
  GVariant *calls = halvix_test_mock_call (mock, nullptr, "GetCalls", nullptr, error);
  if (calls == nullptr)
    {
      // A mock that owns its name but does not answer is not left running, so a failed start can
      // be repeated.
      halvix_test_mock_kill (mock);
      return FALSE;
    }
  g_variant_unref (calls);
  return TRUE;
}

// Ends the process but keeps the service and the log directory, so the mock can be started again.
void
halvix_test_mock_kill (HalvixTestMock *mock)
{
  g_return_if_fail (mock != nullptr);
  if (mock->service != nullptr)
    halvix_test_service_kill (mock->service, SIGKILL);
}

// Objects, methods and properties added by calls lived in the old process, so a test has to add
// them again. What a template creates is made anew.
gboolean
halvix_test_mock_restart (HalvixTestMock *mock, GError **error)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  halvix_test_mock_kill (mock);
  return halvix_test_mock_start (mock, error);
}

gboolean
halvix_test_mock_is_running (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, FALSE);
  return mock->service != nullptr && halvix_test_service_is_running (mock->service);
}

GPid
halvix_test_mock_get_pid (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, 0);
  return mock->service != nullptr ? halvix_test_service_get_pid (mock->service) : 0;
}

// For a template this is null until the first start has read it; the path and the interface behave
// the same way.
const char *
halvix_test_mock_get_bus_name (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return mock->bus_name.empty () ? nullptr : mock->bus_name.c_str ();
}

const char *
halvix_test_mock_get_path (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return mock->path.empty () ? nullptr : mock->path.c_str ();
}

const char *
halvix_test_mock_get_interface (const HalvixTestMock *mock)
{
  g_return_val_if_fail (mock != nullptr, nullptr);
  return mock->interface.empty () ? nullptr : mock->interface.c_str ();
}

GVariant *
halvix_test_mock_call (HalvixTestMock *mock, const char *path, const char *method,
                       GVariant *args, GError **error)
{
  // Taken before the checks, so floating args are freed on the early returns too.
  VariantPtr owned_args = take_variant (args);
  g_return_val_if_fail (mock != nullptr && method != nullptr, nullptr);
  if (!halvix_test_mock_is_running (mock))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The mock %s is not running (calling %s)",
                   mock->bus_name.c_str (), method);
      return nullptr;
    }
  /* To the unique name: the mock's own process, even while a replacement
   * takes the well-known name. */
  GError *local = nullptr;
  // No reply type is demanded, so each caller has to know the shape of what it gets. No-auto-start
  // keeps the bus from launching anything on account of this call. The caller owns the reply.
  GVariant *reply = g_dbus_connection_call_sync (
      halvix_test_service_get_connection (mock->service),
      halvix_test_service_get_unique_name (mock->service), object_path_or_main (mock, path),
      HALVIX_TEST_MOCK_INTERFACE, method, owned_args.get (), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &local);
  if (reply == nullptr)
    {
      // Removes the "GDBus.Error:...: " prefix that GIO puts in front of remote errors, so the
      // message shows the mock's own text.
      g_dbus_error_strip_remote_error (local);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Mock call %s on %s failed: %s", method,
                   object_path_or_main (mock, path), local->message);
      g_error_free (local);
    }
  return reply;
}

gboolean
halvix_test_mock_add_object (HalvixTestMock *mock, const char *path, const char *interface,
                             GVariant *properties, GError **error)
{
  VariantPtr owned = take_variant (properties);
  g_return_val_if_fail (mock != nullptr && path != nullptr && interface != nullptr, FALSE);
  // The "@a{sv}" below accepts either value: it takes over the new floating dictionary, and adds a
  // reference to the one that owned holds. The null stands for an empty array.
  GVariant *props = owned != nullptr ? owned.get () : g_variant_new ("a{sv}", nullptr);
  // The call goes to the mock's main object, as the new path has no object yet; that path travels
  // as an argument. The last argument is an empty list of methods, which
  // halvix_test_mock_add_method can add later.
  return mock_call_unit (mock, nullptr, "AddObject",
                         g_variant_new ("(ss@a{sv}@a(ssss))", path, interface, props,
                                        g_variant_new ("a(ssss)", nullptr)),
                         error);
}

// A null path adds the method to the main object. Null signatures and code are sent as empty
// strings, because "s" does not accept null.
gboolean
halvix_test_mock_add_method (HalvixTestMock *mock, const char *path, const char *interface,
                             const char *name, const char *in_signature,
                             const char *out_signature, const char *code, GError **error)
{
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  return mock_call_unit (
      mock, path, "AddMethod",
      g_variant_new ("(sssss)", interface, name, in_signature != nullptr ? in_signature : "",
                     out_signature != nullptr ? out_signature : "",
                     code != nullptr ? code : ""),
      error);
}

gboolean
halvix_test_mock_add_property (HalvixTestMock *mock, const char *path, const char *interface,
                               const char *name, GVariant *value, GError **error)
{
  VariantPtr owned = take_variant (value);
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  g_return_val_if_fail (owned != nullptr, FALSE);
  // The "v" wraps value in a variant, so the caller passes the plain value.
  return mock_call_unit (mock, path, "AddProperty",
                         g_variant_new ("(ssv)", interface, name, owned.get ()), error);
}

gboolean
halvix_test_mock_set_properties (HalvixTestMock *mock, const char *path, const char *interface,
                                 GVariant *properties, GError **error)
{
  VariantPtr owned = take_variant (properties);
  g_return_val_if_fail (mock != nullptr && interface != nullptr, FALSE);
  // A value of another type would break the "@a{sv}" format below, so it is turned away here.
  g_return_val_if_fail (owned != nullptr &&
                            g_variant_is_of_type (owned.get (), G_VARIANT_TYPE_VARDICT),
                        FALSE);
  return mock_call_unit (mock, path, "UpdateProperties",
                         g_variant_new ("(s@a{sv})", interface, owned.get ()), error);
}

gboolean
halvix_test_mock_emit_signal (HalvixTestMock *mock, const char *path, const char *interface,
                              const char *name, GVariant *args, GError **error)
{
  VariantPtr owned = take_variant (args);
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  // The arguments come as one tuple, as for a GDBus signal; null means a signal without arguments.
  g_return_val_if_fail (owned == nullptr ||
                            g_variant_is_of_type (owned.get (), G_VARIANT_TYPE_TUPLE),
                        FALSE);

  /* EmitSignal takes the signature and the arguments as variants. */
  std::string signature;
  GVariantBuilder values;
  g_variant_builder_init (&values, G_VARIANT_TYPE ("av"));
  if (owned != nullptr)
    {
      // Takes the tuple apart: ('x', uint32 5) gives the signature "su" and the list [<'x'>,
      // <uint32 5>].
      const gsize n = g_variant_n_children (owned.get ());
      for (gsize i = 0; i < n; i++)
        {
          GVariant *child = g_variant_get_child_value (owned.get (), i);
          signature += g_variant_get_type_string (child);
          g_variant_builder_add (&values, "v", child);
          // g_variant_get_child_value returned a reference of ours, and the builder has taken its
          // own.
          g_variant_unref (child);
        }
    }
  // g_variant_new ends and clears the builder behind the "av", so it needs no clean-up of its own.
  return mock_call_unit (mock, path, "EmitSignal",
                         g_variant_new ("(sssav)", interface, name, signature.c_str (), &values),
                         error);
}

// Returns -1 when the call itself failed, which keeps that apart from 0, a method that was not
// called.
int
halvix_test_mock_count_calls (HalvixTestMock *mock, const char *path, const char *method,
                              GError **error)
{
  g_return_val_if_fail (mock != nullptr && method != nullptr, -1);
  GVariant *reply =
      halvix_test_mock_call (mock, path, "GetMethodCalls", g_variant_new ("(s)", method), error);
  if (reply == nullptr)
    return -1;
  // The reply is a tuple whose first member is the list of calls; its length is the count.
  GVariant *calls = g_variant_get_child_value (reply, 0);
  const int n = static_cast<int> (g_variant_n_children (calls));
  g_variant_unref (calls);
  g_variant_unref (reply);
  return n;
}

/* ---- Recording host --------------------------------------------------------- */

namespace {

// A deep copy of one event, owning each string in it. It can be moved but not copied, so two
// objects never free the same strings when the vector grows.
struct SentEvent {
  int                 handle = 0;
  char               *name = nullptr;
  std::vector<char *> pairs; /* first, second, first, second, ... */
  char               *json = nullptr;

  SentEvent () = default;
  SentEvent (const SentEvent &) = delete;
  SentEvent &operator= (const SentEvent &) = delete;
  SentEvent (SentEvent &&other) noexcept
      : handle (other.handle), name (std::exchange (other.name, nullptr)),
        pairs (std::move (other.pairs)), json (std::exchange (other.json, nullptr))
  {
    // The destructor of other frees whatever its list still holds, so the list has to be empty
    // once the pointers have moved.
    other.pairs.clear ();
  }
  ~SentEvent ()
  {
    g_free (name);
    // An entry may be null if the event had a null half; g_free accepts that.
    for (char *p : pairs)
      g_free (p);
    g_free (json);
  }
};

}  // namespace

struct _HalvixTestHost {
  // Its address is handed out by halvix_test_host_get_producer_ref, so the host has to stay where
  // it was allocated.
  EvhostProducer        *producer = nullptr;
  std::vector<SentEvent> events;
};

namespace {

// The producer's sink. It copies the whole event, so tests can look at it after this callback
// without relying on the producer's memory.
void
copy_sent_event (const EvhostEvent *event, gpointer user_data)
{
  auto *host = static_cast<HalvixTestHost *> (user_data);
  SentEvent copy;
  copy.handle = evhost_event_get_handle (event);
  // Looked up at the time of sending, so the recorded name does not depend on what happens to the
  // declaration later.
  copy.name = g_strdup (evhost_producer_declaration_name (host->producer, copy.handle));
  const guint n = evhost_event_get_n_pairs (event);
  for (guint i = 0; i < n; i++)
    {
      gpointer first = nullptr, second = nullptr;
      evhost_event_get_pair (event, i, &first, &second);
      // Both halves are read as C strings, so the kit can record only events whose pairs are
      // strings. A null half stays null.
      copy.pairs.push_back (g_strdup (static_cast<const char *> (first)));
      copy.pairs.push_back (g_strdup (static_cast<const char *> (second)));
    }
  copy.json = evhost_event_to_json (event);
  host->events.push_back (std::move (copy));
}

// A bad index logs a critical message and gives null, which the accessors turn into 0 or null. The
// pointer is good until the list changes: another event may move the elements.
const SentEvent *
sent_event (const HalvixTestHost *host, guint index)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  g_return_val_if_fail (index < host->events.size (), nullptr);
  return &host->events[index];
}

guint
count_calls (const HalvixTestHost *host, EvhostCallKind kind)
{
  guint n = 0;
  const guint total = evhost_producer_n_calls (host->producer);
  for (guint i = 0; i < total; i++)
    {
      const EvhostCall *call = evhost_producer_call (host->producer, i);
      // The condition adds 1 or 0. A call whose result is 0 or below is left out, so a refused
      // declaration is not counted.
      n += call->kind == kind && call->result > 0;
    }
  return n;
}

}  // namespace

HalvixTestHost *
halvix_test_host_new (void)
{
  auto *host = new HalvixTestHost ();
  host->producer = evhost_producer_new ();
  // The sink gets the host as its data, which is why the producer is freed before the host in
  // halvix_test_host_free.
  evhost_producer_set_sink (host->producer, copy_sent_event, host);
  return host;
}

void
halvix_test_host_free (HalvixTestHost *host)
{
  if (host == nullptr)
    return;
  evhost_producer_free (host->producer);
  delete host;
}

EvhostProducer *
halvix_test_host_get_producer (HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  return host->producer;
}

// Returns the address of the host's producer field, a pointer to a pointer, and not the producer
// itself. It is valid as long as the host.
gconstpointer
halvix_test_host_get_producer_ref (HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, nullptr);
  return &host->producer;
}

guint
halvix_test_host_n_events (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return static_cast<guint> (host->events.size ());
}

int
halvix_test_host_event_handle (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->handle : 0;
}

const char *
halvix_test_host_event_name (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->name : nullptr;
}

guint
halvix_test_host_event_n_pairs (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? static_cast<guint> (event->pairs.size () / 2) : 0;
}

void
halvix_test_host_event_pair (const HalvixTestHost *host, guint index, guint pair,
                             const char **first, const char **second)
{
  const SentEvent *event = sent_event (host, index);
  // On a bad index the output arguments are left untouched.
  g_return_if_fail (event != nullptr && pair < event->pairs.size () / 2);
  if (first != nullptr)
    *first = event->pairs[2 * pair];
  if (second != nullptr)
    *second = event->pairs[2 * pair + 1];
}

// The first pair with a matching key wins if a key occurs twice. Null can mean that the key is
// absent or that its value is null.
const char *
halvix_test_host_event_value (const HalvixTestHost *host, guint index, const char *key)
{
  const SentEvent *event = sent_event (host, index);
  g_return_val_if_fail (key != nullptr, nullptr);
  if (event == nullptr)
    return nullptr;
  for (std::size_t i = 0; i + 1 < event->pairs.size (); i += 2)
    if (g_strcmp0 (event->pairs[i], key) == 0)
      return event->pairs[i + 1];
  return nullptr;
}

const char *
halvix_test_host_event_json (const HalvixTestHost *host, guint index)
{
  const SentEvent *event = sent_event (host, index);
  return event != nullptr ? event->json : nullptr;
}

// Frees the recorded strings, so pointers from the event accessors become invalid. The counts of
// declarations and withdrawals come from the producer and are not reset.
void
halvix_test_host_clear_events (HalvixTestHost *host)
{
  g_return_if_fail (host != nullptr);
  host->events.clear ();
}

gboolean
halvix_test_host_is_declared (const HalvixTestHost *host, int handle)
{
  g_return_val_if_fail (host != nullptr, FALSE);
  return evhost_producer_is_declared (host->producer, handle);
}

// Counts each successful declaration so far, including those withdrawn since.
guint
halvix_test_host_n_declarations (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return count_calls (host, EVHOST_CALL_REGISTER);
}

guint
halvix_test_host_n_withdrawals (const HalvixTestHost *host)
{
  g_return_val_if_fail (host != nullptr, 0);
  return count_calls (host, EVHOST_CALL_UNDECLARE);
}

// Scripts a result of 0 for the producer's next register call; as count_calls wants a result above
// 0, halvix_test_host_n_declarations leaves it out.
void
halvix_test_host_refuse_next_declaration (HalvixTestHost *host)
{
  g_return_if_fail (host != nullptr);
  evhost_script (host->producer, EVHOST_CALL_REGISTER, 0);
}

void
halvix_test_host_fail_next_send (HalvixTestHost *host, GQuark domain, int code,
                                 const char *message)
{
  g_return_if_fail (host != nullptr && message != nullptr);
  evhost_script_send_error (host->producer, 0, domain, code, message);
}

namespace {

struct EventCount {
  const HalvixTestHost *host;
  guint                 n;
};

// More events than asked for are enough too, as several can arrive in one iteration.
gboolean
enough_events (gpointer data)
{
  auto *count = static_cast<EventCount *> (data);
  return count->host->events.size () >= count->n;
}

}  // namespace

// n is the total in the list, not the number of new events: with two recorded already, asking for
// 3 waits for one more. Call halvix_test_host_clear_events first to count from zero.
gboolean
halvix_test_host_wait_for_events (HalvixTestHost *host, guint n, guint timeout_ms,
                                  GError **error)
{
  g_return_val_if_fail (host != nullptr, FALSE);
  EventCount count = {host, n};
  CharPtr what (g_strdup_printf ("%u event%s to be sent", n, n == 1 ? "" : "s"));
  if (halvix_test_wait_until (enough_events, &count, what.get (), timeout_ms, error))
    return TRUE;
  /* Say what did come. */
  GError *timeout = error != nullptr ? *error : nullptr;
  if (timeout != nullptr)
    {
      // Built from the old message before that is freed. The new text is released into the GError,
      // which frees it with g_free later.
      CharPtr message (g_strdup_printf ("%s (%zu sent)", timeout->message, host->events.size ()));
      g_free (timeout->message);
      timeout->message = message.release ();
    }
  return FALSE;
}

/* ---- Logs ---------------------------------------------------------------- */

namespace {

// Read by guard_writer at each message, so a later install can swap the callback without setting
// the writer again.
HalvixTestReportFunc guard_report = nullptr;
gpointer             guard_data = nullptr;

GLogWriterOutput
guard_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  // Lower levels pass straight through to the default writer.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
    {
      const char *domain = "(default)";
      const char *message = "";
      for (gsize i = 0; i < n_fields; i++)
        {
          // A negative length marks a null-terminated string, the only form that can be used as
          // text here; a field with an explicit length is skipped.
          if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char *> (fields[i].value);
          else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const char *> (fields[i].value);
        }
      CharPtr text (g_strdup_printf ("Unexpected log message in %s: %s", domain, message));
      // The report function replaces the GTest failure. Without one, the test is failed only if
      // g_test_init has run, since g_test_fail belongs to that framework.
      if (guard_report != nullptr)
        guard_report (text.get (), guard_data);
      else if (g_test_initialized ())
        g_test_fail ();
    }
  // The message is still printed in the usual way after it has been reported.
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

}  // namespace

void
halvix_test_log_guard_install (HalvixTestReportFunc report, gpointer user_data)
{
  static bool installed = false;
  guard_report = report;
  guard_data = user_data;
  // GLib allows the writer function to be set just once per process, so later calls change only
  // the callback and its data.
  if (!installed)
    {
      installed = true;
      g_log_set_writer_func (guard_writer, nullptr, nullptr);
    }
}

struct _HalvixTestLogCapture {
  std::string              domain;
  guint                    handler_id = 0;
  std::vector<std::string> messages;
};

HalvixTestLogCapture *
halvix_test_log_capture_new (const char *domain, GLogLevelFlags levels)
{
  auto *capture = new HalvixTestLogCapture ();
  capture->domain = domain != nullptr ? domain : "";
  // A message that a handler takes does not go on to GLib's default handler, nor through it to
  // guard_writer. So a test can capture a warning it expects without the guard reporting it.
  GLogFunc handle = [] (const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
    static_cast<HalvixTestLogCapture *> (self)->messages.emplace_back (message);
  };
  // GLib matches the fatal and recursion flags as part of the level, so without them here a fatal
  // message would pass the handler by. Capturing such a message does not keep GLib from aborting.
  capture->handler_id = g_log_set_handler (
      domain, static_cast<GLogLevelFlags> (levels | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      handle, capture);
  return capture;
}

void
halvix_test_log_capture_free (HalvixTestLogCapture *capture)
{
  if (capture == nullptr)
    return;
  // The handler holds a pointer to the capture, so it is removed before the delete. It has to be
  // looked up under the domain it was registered with; an empty string stands for the null domain.
  g_log_remove_handler (capture->domain.empty () ? nullptr : capture->domain.c_str (),
                        capture->handler_id);
  delete capture;
}

guint
halvix_test_log_capture_n_messages (const HalvixTestLogCapture *capture)
{
  g_return_val_if_fail (capture != nullptr, 0);
  return static_cast<guint> (capture->messages.size ());
}

// The text belongs to the capture. Another captured message can move it, so copy it before more
// logging happens.
const char *
halvix_test_log_capture_message (const HalvixTestLogCapture *capture, guint index)
{
  g_return_val_if_fail (capture != nullptr && index < capture->messages.size (), nullptr);
  return capture->messages[index].c_str ();
}

void
halvix_test_log_capture_clear (HalvixTestLogCapture *capture)
{
  g_return_if_fail (capture != nullptr);
  capture->messages.clear ();
}
