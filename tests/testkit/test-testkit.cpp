/* The test kit itself: the private bus and its configuration, child
 * services and mocks, the recording host and the waits, as a plugin's
 * tests use them.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <halvix-testkit.hpp>

#include <gmock/gmock.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest-spi.h>

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using halvix::testkit::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Checks the test kit by using it as a plugin's tests would: fixtures start a private bus, clients
// with their own connections call it, and mocks and the recording host are driven and their
// records compared. Some behaviour shows only in another process, so the program also runs itself:
// argv0() gives its path, and main() turns three mode arguments into helpers that hold children,
// report the bus address or make a directory. start_holder(), kill_holder() and run_child() drive
// these helpers, with TMPDIR set to a directory of the test so that what they leave can be listed.
constexpr char kMockName[] = "org.halvix.Kit.Mock";
constexpr char kMockPath[] = "/org/halvix/Kit";
constexpr char kMockInterface[] = "org.halvix.Kit";

/* A private connection to @bus, closed and released on destruction. */
class Client {
 public:
  explicit Client (const char *address)
  {
    Error error;
    // Both flags are needed to talk to a bus: one authenticates as the client side, the other
    // makes GIO send the Hello call that gives the connection its unique name.
    connection_ = g_dbus_connection_new_for_address_sync (
        address,
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    // A constructor cannot use a fatal assertion, so a failure is recorded and connection_ stays
    // null, which the destructor allows for.
    EXPECT_NE (connection_, nullptr) << error;
  }
  ~Client ()
  {
    if (connection_ != nullptr)
      {
        // Closing is right because the connection is private. GIO's shared connection must not be
        // closed by one of its users.
        g_dbus_connection_close_sync (connection_, nullptr, nullptr);
        g_object_unref (connection_);
      }
  }
  // A copy would close and release the same connection a second time.
  Client (const Client &) = delete;
  Client &operator= (const Client &) = delete;

  /* The reply printed, or "error: NAME" for a D-Bus error. */
  std::string call (const char *name, const char *path, const char *interface, const char *method,
                    GVariant *args = nullptr)
  {
    GError *error = nullptr;
    // The call takes over a floating @args, so callers pass g_variant_new() directly and free
    // nothing. No reply type is demanded, so a reply of another shape comes back as text to
    // compare.
    GVariant *reply = g_dbus_connection_call_sync (connection_, name, path, interface, method,
                                                   args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr)
      {
        // Null when the error did not come from the other side as a D-Bus error, for instance a
        // timeout in GIO. The message stands in then.
        gchar *remote = g_dbus_error_get_remote_error (error);
        std::string result = "error: " + std::string (remote != nullptr ? remote : error->message);
        g_free (remote);
        g_error_free (error);
        return result;
      }
    // Without annotations a uint32 reply of 1 prints as "(1,)". A value inside a variant keeps its
    // type, which is why a property reads "(<uint32 3>,)".
    gchar *text = g_variant_print (reply, FALSE);
    std::string result = text;
    g_free (text);
    g_variant_unref (reply);
    return result;
  }
  /* A call that sends @fds (nullable) and takes the reply's into
   * *@out_fds; the reply printed, or "error: " and the message. */
  std::string call_with_fds (const char *name, const char *path, const char *interface,
                             const char *method, GVariant *args, GUnixFDList *fds,
                             GUnixFDList **out_fds)
  {
    GError *error = nullptr;
    // The descriptors travel in the list beside the message, and an "h" value in @args or in the
    // reply is an index into that list.
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync (
        connection_, name, path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        HALVIX_TEST_DEFAULT_TIMEOUT_MS, fds, out_fds, nullptr, &error);
    if (reply == nullptr)
      {
        std::string result = "error: " + std::string (error->message);
        g_error_free (error);
        return result;
      }
    gchar *text = g_variant_print (reply, FALSE);
    std::string result = text;
    g_free (text);
    g_variant_unref (reply);
    return result;
  }
  std::string bus_call (const char *method, GVariant *args = nullptr)
  {
    // The daemon answers under its own name like a service, so the general call() does for it too.
    return call ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                 args);
  }

 private:
  GDBusConnection *connection_ = nullptr;
};

const char *
argv0 ()
{
  // Static, so the pointer returned stays valid for the argument arrays of the spawning functions.
  // The link in /proc names the program whatever the working directory or the way it was started.
  static std::string self = [] {
    gchar *path = g_file_read_link ("/proc/self/exe", nullptr);
    std::string result = path != nullptr ? path : "";
    g_free (path);
    return result;
  }();
  return self.c_str ();
}

/* ---- The bus ----------------------------------------------------------------- */

class Kit : public halvix::testkit::Test {};

TEST_F (Kit, RestartedBusIsStillTheSystemBusAndTheProcessSurvivesItsDeath)
{
  // Holding this reference keeps the shared connection alive, so the daemon dies under a
  // connection in use.
  GDBusConnection *first = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE (first, nullptr);
  // The address and the variable are copied as strings here, to be compared with what the kit and
  // the environment say after the restart.
  const std::string address = halvix_test_bus_get_address (bus ());
  const std::string exported = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");

  kill_bus ();   /* SIGKILL under a live shared connection: no SIGTERM here */
  // The closure has been noticed by the time kill_bus() returns, with no further wait.
  EXPECT_TRUE (g_dbus_connection_is_closed (first));
  // GIO hands out the same shared object while somebody holds it, so this must go before a new one
  // is asked for.
  g_object_unref (first);
  ASSERT_TRUE (restart_bus ());
  EXPECT_NE (address, halvix_test_bus_get_address (bus ())); /* a new guid */
  /* The environment did not change (no setenv() once threads run). */
  EXPECT_EQ (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"), exported);

  /* GIO makes a new shared connection, to the new daemon. */
  GDBusConnection *second = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE (second, nullptr);
  EXPECT_FALSE (g_dbus_connection_is_closed (second));
  g_object_unref (second);
}

TEST_F (Kit, ABusWhoseLogFileCannotBeOpenedDoesNotStart)
{
  // A second bus beside the fixture's own, so the failed start disturbs nothing else.
  HalvixTestBus *other = halvix_test_bus_new ();
  halvix_test_bus_set_log_file (other, "/nonexistent/halvix/bus.log");
  Error error;
  EXPECT_FALSE (halvix_test_bus_start (other, error));
  // The expected text stops at the colon, where the reason for the failure follows.
  EXPECT_THAT (error.message (),
               HasSubstr ("Could not open the log file /nonexistent/halvix/bus.log: "));
  EXPECT_FALSE (halvix_test_bus_is_running (other));
  // A bus that did not start is freed like one that did.
  halvix_test_bus_free (other);
}

/* The bus configured before it starts: a match-rule limit, a deny policy,
 * an activatable service, and its log in a file. */
class ConfiguredBus : public halvix::testkit::Test {
 protected:
  ConfiguredBus () : log_dir_ (halvix_test_make_temp_dir ("bus-log", nullptr))
  {
    // Set in the constructor because configure_bus() hands the path to the bus. If no directory
    // could be made, the path cannot be opened and the bus does not start.
    log_file_ = std::string (log_dir_ != nullptr ? log_dir_ : "/nonexistent") + "/bus.log";
  }
  ~ConfiguredBus () override
  {
    // The log goes first, since g_rmdir() refuses a directory that still holds a file.
    g_remove (log_file_.c_str ());
    if (log_dir_ != nullptr)
      g_rmdir (log_dir_);
    g_free (log_dir_);
  }

  // Reads the file anew on each call, so it shows what the daemon has written so far. A file that
  // cannot be read gives an empty string.
  std::string log () const
  {
    gchar *text = nullptr;
    g_file_get_contents (log_file_.c_str (), &text, nullptr, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free (text);
    return result;
  }

  void configure_bus (HalvixTestBus *bus) override
  {
    halvix_test_bus_set_log_file (bus, log_file_.c_str ());
    // Small enough for a test to reach: two rules are accepted and the third is refused.
    halvix_test_bus_set_max_match_rules (bus, 2);
    // The daemon applies mandatory policies last, so this denial wins over what the other policies
    // allow. A message must match all three attributes, so other methods of the daemon stay open.
    halvix_test_bus_add_config (bus, R"(<policy context="mandatory">
      <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
            send_member="GetConnectionUnixUser"/>
    </policy>)");
    // The command line the daemon runs on activation: the mock joins the system bus and takes this
    // name, path and interface. The null pointer ends the array.
    const char *argv[] = {HALVIX_TESTKIT_PYTHON, "-m", "dbusmock", "--system", kMockName,
                          kMockPath, kMockInterface, nullptr};
    Error error;
    ASSERT_TRUE (halvix_test_bus_add_service (bus, kMockName, argv, error)) << error;
  }

 private:
  gchar      *log_dir_;
  std::string log_file_;
};

TEST_F (ConfiguredBus, EnforcesTheLimitAndThePolicy)
{
  // The limit counts the rules of one connection, so a private client starts from zero whatever
  // the fixture has subscribed to.
  Client client (halvix_test_bus_get_address (bus ()));
  const auto add_match = [&] (int n) {
    // For 3 this gives type='signal',member='M3', so the three rules differ.
    const std::string rule = "type='signal',member='M" + std::to_string (n) + "'";
    return client.bus_call ("AddMatch", g_variant_new ("(s)", rule.c_str ()));
  };
  EXPECT_EQ (add_match (1), "()");
  EXPECT_EQ (add_match (2), "()");
  // The third rule is the first one beyond the limit of 2.
  EXPECT_EQ (add_match (3), "error: org.freedesktop.DBus.Error.LimitsExceeded");
  /* The daemon says why in its log, not on the test's output. */
  EXPECT_THAT (log (), HasSubstr ("max_match_rules_per_connection=2"));
  // AddMatch went to the same name and interface and passed, so the denial rests on the member's
  // name.
  EXPECT_EQ (client.bus_call ("GetConnectionUnixUser",
                             g_variant_new ("(s)", "org.freedesktop.DBus")),
             "error: org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F (ConfiguredBus, StartsAnActivatableServiceOnTheFirstCall)
{
  Client client (halvix_test_bus_get_address (bus ()));
  // Shows that nothing owns the name yet, so the owner seen below was started by the call in
  // between.
  EXPECT_EQ (client.bus_call ("NameHasOwner", g_variant_new ("(s)", kMockName)), "(false,)");
  /* Any call to the name wakes it; the mock answers its control methods. */
  EXPECT_EQ (client.call (kMockName, kMockPath, HALVIX_TEST_MOCK_INTERFACE, "GetCalls"), "([],)");
  EXPECT_EQ (client.bus_call ("NameHasOwner", g_variant_new ("(s)", kMockName)), "(true,)");

  /* Added while the bus runs. */
  const char *argv[] = {HALVIX_TESTKIT_PYTHON, "-m", "dbusmock", "--system", "org.halvix.Kit.Late",
                        kMockPath, kMockInterface, nullptr};
  Error error;
  ASSERT_TRUE (halvix_test_bus_add_service (bus (), "org.halvix.Kit.Late", argv, error)) << error;
  // The flags argument is unused by the protocol and given as 0. The reply 1 means that the
  // service was started; 2 would mean that it was already running.
  EXPECT_EQ (client.bus_call ("StartServiceByName",
                             g_variant_new ("(su)", "org.halvix.Kit.Late", 0u)),
             "(1,)");
  // A name beginning with a colon is a unique name, which the daemon assigns itself, so no service
  // can be activated under it.
  EXPECT_FALSE (halvix_test_bus_add_service (bus (), ":1.7", argv, error));
}

/* ---- Children die with the test process ------------------------------------- */

/* Run as a child of the test: starts a bus and a mock, prints their pids,
 * and waits to be killed. */
int
hold_children ()
{
  HalvixTestBus *bus = halvix_test_bus_new ();
  GError *error = nullptr;
  // Returning before anything is printed closes the pipe, and start_holder() then reads no line
  // and fails.
  if (!halvix_test_bus_start (bus, &error))
    return 1;
  HalvixTestMock *mock = halvix_test_mock_new (bus, kMockName, kMockPath, kMockInterface);
  if (!halvix_test_mock_start (mock, &error))
    return 1;
  // The order matters: start_holder() reads the bus's pid first, then the mock's.
  std::printf ("%d %d\n", halvix_test_bus_get_pid (bus), halvix_test_mock_get_pid (mock));
  // Standard output is a pipe here and therefore fully buffered. Unflushed, the line would stay in
  // this process and the parent would wait for it without end.
  std::fflush (stdout);
  // pause() returns after a handled signal, hence the loop. Neither child is stopped or freed
  // here, as their fate after a kill is what the tests look at.
  for (;;)
    pause ();
}

bool
process_alive (int pid)
{
  gchar *stat = nullptr;
  // Without a stat file the process is gone altogether.
  if (!g_file_get_contents (("/proc/" + std::to_string (pid) + "/stat").c_str (), &stat, nullptr,
                            nullptr))
    return false;
  /* "pid (comm) S ...": a zombie has died. */
  const char *state = strrchr (stat, ')');
  // Searching from the end finds the right parenthesis even if the command name contains one: in
  // "12 (a) b) S 1" the state is S. A zombie counts as dead, since it may stay listed until its
  // new parent collects it.
  const bool alive = state != nullptr && state[1] == ' ' && state[2] != 'Z';
  g_free (stat);
  return alive;
}

/* Starts hold_children() in a child of the test (in @envp's environment,
 * NULL: the test's) and reads the pids it prints. */
void
start_holder (char **envp, GPid *holder, int *bus_pid, int *mock_pid)
{
  const char *argv[] = {argv0 (), "--hold-children", nullptr};
  int out = -1;
  Error error;
  // The flag leaves the child for kill_holder() to wait for. If the spawn fails, the assertion
  // returns from this function alone and *holder keeps the caller's 0, which the callers test.
  ASSERT_TRUE (g_spawn_async_with_pipes (nullptr, const_cast<char **> (argv), envp,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, holder,
                                         nullptr, &out, nullptr, error))
      << error;
  GIOChannel *channel = g_io_channel_unix_new (out);
  gchar *line = nullptr;
  // Blocks until a whole line or the end of the pipe. The holder prints after both starts
  // succeeded, so a line means that the bus and the mock are up.
  g_io_channel_read_line (channel, &line, nullptr, nullptr, nullptr);
  g_io_channel_unref (channel);
  // A channel made from a descriptor does not close it by default, so it is closed by hand.
  close (out);
  // The line is null if the holder ended without printing, and must be tested before it is parsed.
  const bool read = line != nullptr && std::sscanf (line, "%d %d", bus_pid, mock_pid) == 2;
  g_free (line);
  ASSERT_TRUE (read);
}

/* Kills the holder as a test is killed, and waits until its orphans (the
 * bus and the mock) have died too. */
void
kill_holder (GPid holder, int bus_pid, int mock_pid)
{
  // SIGKILL cannot be caught, so the holder gets no chance to stop its children or remove its
  // directories.
  kill (holder, SIGKILL);
  // Collects the holder, so that its pid does not linger as a zombie of this process.
  waitpid (holder, nullptr, 0);
  g_spawn_close_pid (holder);

  // The plain tests that call this have no fixture to provide a context, so a temporary one is
  // made the thread's default for the wait.
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  GSource *tick = g_timeout_source_new (10); /* something to wake the wait */
  g_source_set_callback (
      tick, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach (tick, context);
  // Captures nothing, so that it converts to a C callback. The two pids reach it through the data
  // pointer.
  const auto both_gone = [] (gpointer pids) -> gboolean {
    const int *p = static_cast<const int *> (pids);
    return !process_alive (p[0]) && !process_alive (p[1]);
  };
  int pids[] = {bus_pid, mock_pid};
  Error error;
  EXPECT_TRUE (halvix_test_wait_until (both_gone, pids, "the orphans to die", 0, error)) << error;
  g_source_destroy (tick);
  g_source_unref (tick);
  // A context must be popped by the thread that pushed it, and before our reference is released.
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
}

/* Removes @path and what it holds. */
void
remove_tree (const std::string &path)
{
  // FTW_DEPTH visits the contents before their directory, which is then empty when its turn comes.
  // FTW_PHYS keeps the walk from following symbolic links, so a link is removed and its target
  // left alone.
  nftw (
      path.c_str (),
      [] (const char *entry, const struct stat *, int, struct FTW *) -> int {
        // The result of the removal is ignored and 0 returned, so one entry that stays does not
        // end the walk.
        remove (entry);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

TEST (KitChildren, DieWithTheTestProcess)
{
  /* The killed holder leaves its directories: in a TMPDIR of the test's. */
  gchar *tmp = halvix_test_make_temp_dir ("children", nullptr);
  ASSERT_NE (tmp, nullptr);
  // Changes a copy of the environment. The call takes the array over and returns it, and this
  // process keeps its own TMPDIR.
  char **envp = g_environ_setenv (g_get_environ (), "TMPDIR", tmp, TRUE);
  GPid holder = 0;
  int bus_pid = 0, mock_pid = 0;
  start_holder (envp, &holder, &bus_pid, &mock_pid);
  g_strfreev (envp);
  if (holder != 0)
    {
      // Both must be alive first. Otherwise their absence after the kill would prove nothing.
      EXPECT_TRUE (process_alive (bus_pid) && process_alive (mock_pid));
      kill_holder (holder, bus_pid, mock_pid);
    }
  remove_tree (tmp);
  g_free (tmp);
}

/* ---- What a process that links the kit keeps ---------------------------------- */

/* Run as a child of the test: prints DBUS_SYSTEM_BUS_ADDRESS once the kit
 * is loaded, once a bus has started, and once that bus is the system bus. */
int
report_system_bus ()
{
  // Prints a word for an unset variable because run_child() drops empty lines, and the caller
  // counts on one line per stage.
  const auto print = [] {
    const char *address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    std::printf ("%s\n", address != nullptr ? address : "(unset)");
  };
  print ();
  HalvixTestBus *bus = halvix_test_bus_new ();
  // The status 1 makes run_child() report a failure in the parent.
  if (!halvix_test_bus_start (bus, nullptr))
    return 1;
  print ();
  halvix_test_bus_use_as_system_bus (bus);
  print ();
  // Freed before the exit, since the parent then expects its TMPDIR to be empty.
  halvix_test_bus_free (bus);
  return 0;
}

/* Run as a child of the test: makes one kit directory (the process's
 * first), prints its path and removes it. */
int
make_one_temp_dir ()
{
  // The label becomes part of the directory's name, and the parent looks for "-probe-" in it.
  char *dir = halvix_test_make_temp_dir ("probe", nullptr);
  if (dir == nullptr)
    return 1;
  std::printf ("%s\n", dir);
  // Removed again, so that the parent's listing shows what the sweep left and not this directory.
  g_rmdir (dir);
  g_free (dir);
  return 0;
}

/* The lines a child of the test (argv0 @mode) printed in @envp's
 * environment; the test fails unless it exited with 0. */
std::vector<std::string>
run_child (const char *mode, char **envp)
{
  const char *argv[] = {argv0 (), mode, nullptr};
  char *out = nullptr;
  int status = 0;
  Error error;
  // Blocks until the child has exited and its whole output is collected. Standard error is not
  // captured, so the child's messages appear among the test's own.
  EXPECT_TRUE (g_spawn_sync (nullptr, const_cast<char **> (argv), envp, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, nullptr, &status, error))
      << error;
  // @status is a wait status and not a plain exit code. This check also fails for a child that a
  // signal ended.
  EXPECT_TRUE (g_spawn_check_wait_status (status, nullptr)) << mode << " failed";
  std::vector<std::string> lines;
  // @out is still null if the spawn failed, and the result is then an empty list.
  gchar **split = g_strsplit (out != nullptr ? out : "", "\n", -1);
  for (gchar **line = split; *line != nullptr; line++)
    if (**line != '\0')
      lines.emplace_back (*line);
  g_strfreev (split);
  g_free (out);
  return lines;
}

/* How the path of a kit directory in @tmp starts. */
std::string
kit_dir_prefix (const std::string &tmp)
{
  // The pid and a label follow the last dash, as in halvix-testkit-123-probe- for process 123.
  return tmp + "/halvix-testkit-";
}

TEST (KitProcess, KeepsTheSystemBusAddressItWasGivenUntilABusIsMadeTheSystemBus)
{
  gchar *tmp = halvix_test_make_temp_dir ("env", nullptr);
  ASSERT_NE (tmp, nullptr);
  // The null pointer is a row of its own, the case of an unset variable, and does not end the
  // list: the loop runs twice.
  const char *given_rows[] = {"unix:path=/nonexistent/halvix/given_socket", nullptr};
  for (const char *given : given_rows)
    {
      SCOPED_TRACE (given != nullptr ? given : "(unset)");
      char **envp = g_environ_setenv (g_get_environ (), "TMPDIR", tmp, TRUE);
      // Both functions take the array over and may return another one, so the result must be
      // assigned back.
      envp = given != nullptr ? g_environ_setenv (envp, "DBUS_SYSTEM_BUS_ADDRESS", given, TRUE)
                              : g_environ_unsetenv (envp, "DBUS_SYSTEM_BUS_ADDRESS");
      const std::vector<std::string> lines = run_child ("--report-system-bus", envp);
      g_strfreev (envp);
      // Fatal, because the checks below index the three lines.
      ASSERT_EQ (lines.size (), 3u);
      const std::string kept = given != nullptr ? given : "(unset)";
      EXPECT_EQ (lines[0], kept); /* loading the kit changes nothing */
      EXPECT_EQ (lines[1], kept); /* nor does a bus of the test's own */
      // The third line lies under this test's TMPDIR, so it is an address the child's kit made and
      // not the one it was given.
      EXPECT_THAT (lines[2], StartsWith ("unix:path=" + kit_dir_prefix (tmp)));
    }
  /* The child removed its link and its bus's directory as it exited. */
  EXPECT_TRUE (g_rmdir (tmp) == 0) << g_strerror (errno);
  g_free (tmp);
}

// GLib leaves out "." and "..", and the order of the names is not defined, so callers count them
// or compare them unordered. A directory that cannot be opened gives an empty list.
std::vector<std::string>
entries (const std::string &dir)
{
  std::vector<std::string> names;
  if (GDir *handle = g_dir_open (dir.c_str (), 0, nullptr))
    {
      while (const char *name = g_dir_read_name (handle))
        names.emplace_back (name);
      g_dir_close (handle);
    }
  return names;
}

TEST (KitProcess, RemovesTheDirectoriesAKilledTestLeftAndKeepsThoseOfLiveProcesses)
{
  gchar *tmp_owned = halvix_test_make_temp_dir ("sweep", nullptr);
  ASSERT_NE (tmp_owned, nullptr);
  // Copied into a string, so the kit's allocation can be freed here and the path used to the end.
  const std::string tmp = tmp_owned;
  g_free (tmp_owned);
  char **envp = g_environ_setenv (g_get_environ (), "TMPDIR", tmp.c_str (), TRUE);

  /* Kept: a directory of this live process, and a name that gives no pid. */
  const std::string live = "halvix-testkit-" + std::to_string (getpid ()) + "-live-abc123";
  const std::string no_pid = "halvix-testkit-notes";
  ASSERT_EQ (g_mkdir ((tmp + "/" + live).c_str (), 0700), 0);
  ASSERT_EQ (g_mkdir ((tmp + "/" + no_pid).c_str (), 0700), 0);

  /* A test killed with a bus (socket, configuration, services/) and a
   * mock (its call log) leaves their directories. */
  GPid holder = 0;
  int bus_pid = 0, mock_pid = 0;
  start_holder (envp, &holder, &bus_pid, &mock_pid);
  if (holder != 0)
    kill_holder (holder, bus_pid, mock_pid);
  // The closing dash matters: without it pid 12 would also match the directories of pid 123.
  const std::string dead = "halvix-testkit-" + std::to_string (holder) + "-";
  const std::vector<std::string> left = entries (tmp);
  // Two directories are expected, one from the bus and one from the mock. rfind() with position 0
  // tests for a prefix.
  EXPECT_EQ (std::count_if (left.begin (), left.end (),
                            [&] (const std::string &name) { return name.rfind (dead, 0) == 0; }),
             2)
      << testing::PrintToString (left);

  /* The next process's first directory sweeps them. */
  const std::vector<std::string> made = run_child ("--make-temp-dir", envp);
  // Fatal, because made[0] is read next.
  ASSERT_EQ (made.size (), 1u);
  EXPECT_THAT (made[0], StartsWith (kit_dir_prefix (tmp)));
  EXPECT_THAT (made[0], HasSubstr ("-probe-"));
  // An exact set: both directories of the dead holder are gone, and the two made by hand are still
  // there.
  EXPECT_THAT (entries (tmp), UnorderedElementsAre (live, no_pid));

  g_strfreev (envp);
  remove_tree (tmp);
}

/* ---- Services ------------------------------------------------------------------ */

TEST_F (Kit, AServiceThatExitsBeforeOwningItsNameFailsAtOnce)
{
  // A program that exits at once and does not touch the bus.
  const char *argv[] = {"/bin/true", nullptr};
  HalvixTestService *service = halvix_test_service_new (nullptr, "org.halvix.Kit.Never", argv);
  Error error;
  EXPECT_FALSE (halvix_test_service_start (service, error));
  // The message tells the early exit apart from a timeout, so the test would notice if the start
  // waited for the name instead.
  EXPECT_STREQ (error.message (), "The service exited before owning org.halvix.Kit.Never");
  EXPECT_FALSE (halvix_test_service_is_running (service));
  halvix_test_service_free (service);
}

/* ---- Mocks ------------------------------------------------------------------- */

TEST_F (Kit, EmptyMockAnswersWithCannedRepliesPropertiesAndSignals)
{
  HalvixTestMock *mock = start_mock (kMockName, kMockPath, kMockInterface);
  ASSERT_NE (mock, nullptr);
  Error error;
  // The last string is Python code run on each call: it finds the arguments in args and leaves the
  // reply in ret. For "hi" it gives ('hi!', 42).
  ASSERT_TRUE (halvix_test_mock_add_method (mock, nullptr, kMockInterface, "Answer", "s", "(si)",
                                            "ret = (args[0] + '!', 42)", error))
      << error;
  // The name given to the exception becomes the D-Bus error name that the client sees.
  ASSERT_TRUE (halvix_test_mock_add_method (
      mock, nullptr, kMockInterface, "Fail", "", "",
      "raise dbus.exceptions.DBusException('no', name='org.halvix.Kit.Error')", error))
      << error;
  ASSERT_TRUE (halvix_test_mock_add_property (mock, nullptr, kMockInterface, "Level",
                                              g_variant_new_uint32 (3), error))
      << error;
  // A second object, so that the path recorded with a signal shows which object sent it.
  ASSERT_TRUE (halvix_test_mock_add_object (mock, "/org/halvix/Kit/Child", kMockInterface,
                                            nullptr, error))
      << error;

  Client client (halvix_test_bus_get_address (bus ()));
  // The signature "(si)" is one struct, which the reply wraps in its own tuple, hence the double
  // parentheses.
  EXPECT_EQ (client.call (kMockName, kMockPath, kMockInterface, "Answer",
                          g_variant_new ("(s)", "hi")),
             "(('hi!', 42),)");
  EXPECT_EQ (client.call (kMockName, kMockPath, kMockInterface, "Fail"),
             "error: org.halvix.Kit.Error");
  EXPECT_EQ (client.call (kMockName, kMockPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new ("(ss)", kMockInterface, "Level")),
             "(<uint32 3>,)");
  // The calls to Fail and Get came before this too, but the count is for Answer alone.
  EXPECT_EQ (halvix_test_mock_count_calls (mock, nullptr, "Answer", error), 1) << error;

  /* A signal, and the PropertiesChanged of an update, are queued here by
   * the time the control call returns. */
  GDBusConnection *system = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  std::vector<std::string> seen;
  // Filters by sender and leaves interface, member, path and first argument open, so an unexpected
  // signal from the mock would appear in the list as well.
  const guint id = g_dbus_connection_signal_subscribe (
      system, kMockName, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [] (GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *signal,
          GVariant *parameters, gpointer data) {
        gchar *text = g_variant_print (parameters, FALSE);
        auto *lines = static_cast<std::vector<std::string> *> (data);
        lines->push_back (std::string (path) + " " + signal + " " + text);
        g_free (text);
      },
      &seen, nullptr);
  ASSERT_TRUE (halvix_test_mock_emit_signal (mock, "/org/halvix/Kit/Child", kMockInterface, "Tick",
                                             g_variant_new ("(us)", 7u, "x"), error))
      << error;
  ASSERT_TRUE (halvix_test_mock_set_properties (
      mock, nullptr, kMockInterface, g_variant_new_parsed ("{'Level': <uint32 4>}"), error))
      << error;
  // The signals have arrived but not been dispatched. Running the context calls the handler, which
  // fills @seen in the order of emission.
  drain ();
  EXPECT_THAT (seen, ::testing::ElementsAre ("/org/halvix/Kit/Child Tick (7, 'x')",
                                             "/org/halvix/Kit PropertiesChanged ('org.halvix.Kit', "
                                             "{'Level': <uint32 4>}, [])"));
  // The handler holds a pointer to @seen, so it is removed before that vector goes out of scope.
  g_dbus_connection_signal_unsubscribe (system, id);
  g_object_unref (system);
}

/* A mock's method takes and gives Unix file descriptors: dbus-python's
 * UnixFd, whose take() gives the descriptor and whose constructor keeps a
 * duplicate. */
TEST_F (Kit, MockMethodsPassDescriptorsBothWays)
{
  HalvixTestMock *mock = start_mock (kMockName, kMockPath, kMockInterface);
  ASSERT_NE (mock, nullptr);
  Error error;
  // After take() the descriptor belongs to the Python code, which therefore closes it. The bytes
  // already wait in the pipe, so the single read returns them without blocking.
  ASSERT_TRUE (halvix_test_mock_add_method (mock, nullptr, kMockInterface, "Read", "h", "s",
                                            "import os\n"
                                            "fd = args[0].take()\n"
                                            "ret = os.read(fd, 100).decode()\n"
                                            "os.close(fd)",
                                            error))
      << error;
  // The write end is closed after the text went in, so a reader gets those bytes and then the end
  // of the stream.
  ASSERT_TRUE (halvix_test_mock_add_method (mock, nullptr, kMockInterface, "Open", "s", "h",
                                            "import os\n"
                                            "r, w = os.pipe()\n"
                                            "os.write(w, args[0].encode())\n"
                                            "os.close(w)\n"
                                            "ret = dbus.types.UnixFd(r)\n"
                                            "os.close(r)",
                                            error))
      << error;
  Client client (halvix_test_bus_get_address (bus ()));

  int ends[2];
  ASSERT_TRUE (g_unix_open_pipe (ends, FD_CLOEXEC, nullptr));
  // Eleven bytes fit in the pipe's buffer, so the write finishes although nobody reads yet.
  ASSERT_EQ (write (ends[1], "to the mock", 11), 11);
  close (ends[1]);
  // The list takes over the read end and closes it when it is released, so ends[0] is not closed
  // here.
  GUnixFDList *sent = g_unix_fd_list_new_from_array (&ends[0], 1);
  EXPECT_EQ (client.call_with_fds (kMockName, kMockPath, kMockInterface, "Read",
                                   g_variant_new ("(h)", 0), sent, nullptr),
             "('to the mock',)");
  g_object_unref (sent);

  GUnixFDList *received = nullptr;
  EXPECT_EQ (client.call_with_fds (kMockName, kMockPath, kMockInterface, "Open",
                                   g_variant_new ("(s)", "from the mock"), nullptr, &received),
             "(0,)"); /* printed without type annotations */
  ASSERT_NE (received, nullptr);
  ASSERT_EQ (g_unix_fd_list_get_length (received), 1);
  // Returns a duplicate, so this descriptor and the list are each released on their own below.
  const int fd = g_unix_fd_list_get (received, 0, nullptr);
  char buffer[32] = {};
  // The text has 13 bytes. The buffer starts zeroed and one byte is held back, so it always ends
  // in a terminator.
  EXPECT_EQ (read (fd, buffer, sizeof buffer - 1), 13);
  EXPECT_STREQ (buffer, "from the mock");
  close (fd);
  g_object_unref (received);
}

/* The typed helpers send what the C calls with hand-built values send. */
TEST_F (Kit, TypedHelpersEmitSignalsAndSetPropertiesFromCxxValues)
{
  HalvixTestMock *mock = start_mock (kMockName, kMockPath, kMockInterface);
  ASSERT_NE (mock, nullptr);
  GDBusConnection *system = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  std::vector<std::string> seen;
  const guint id = g_dbus_connection_signal_subscribe (
      system, kMockName, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [] (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *signal,
          GVariant *parameters, gpointer data) {
        // With annotations, unlike in the tests above, so the text shows that a std::uint32_t was
        // sent as uint32 and not as a plain int32.
        gchar *text = g_variant_print (parameters, TRUE);
        static_cast<std::vector<std::string> *> (data)->push_back (std::string (signal) + " " +
                                                                   text);
        g_free (text);
      },
      &seen, nullptr);

  ASSERT_TRUE (add_property (mock, kMockInterface, "Level", std::uint32_t{3}));
  // Adding the property leaves no entry in the expected list. This change gives the first one.
  ASSERT_TRUE (set_property (mock, kMockInterface, "Level", std::uint32_t{4}));
  // Each C++ value becomes one argument of the signal: here a uint32, a string, an object path, a
  // boolean and an array of strings.
  ASSERT_TRUE (emit_signal (mock, kMockInterface, "Tick", std::uint32_t{7}, "x",
                            halvix::ObjectPath{"/a"}, true, std::vector<std::string>{"p", "q"}));
  // Without values the signal carries an empty tuple, printed as "()".
  ASSERT_TRUE (emit_signal (mock, kMockInterface, "Bare"));
  drain ();
  EXPECT_THAT (seen, ::testing::ElementsAre (
                         "PropertiesChanged ('org.halvix.Kit', {'Level': <uint32 4>}, @as [])",
                         "Tick (uint32 7, 'x', objectpath '/a', true, ['p', 'q'])", "Bare ()"));
  g_dbus_connection_signal_unsubscribe (system, id);
  g_object_unref (system);

  /* A value without a D-Bus form fails the test, saying so. */
  EXPECT_NONFATAL_FAILURE (emit_signal (mock, kMockInterface, "Tick", std::string ("\xff")),
                           "Could not emit Tick: an argument has no D-Bus value");
}

TEST_F (Kit, MockErrorsSayWhatFailed)
{
  HalvixTestMock *missing = halvix_test_mock_new_template (bus (), "no-such-template", nullptr);
  Error error;
  EXPECT_FALSE (halvix_test_mock_start (missing, error));
  EXPECT_THAT (error.message (),
               HasSubstr ("python-dbusmock has no template \"no-such-template\""));
  // After the failed start a control call gives null and an error of its own. It does not start
  // the mock.
  EXPECT_EQ (halvix_test_mock_call (missing, nullptr, "GetCalls", nullptr, error), nullptr);
  EXPECT_THAT (error.message (), HasSubstr ("is not running"));
  halvix_test_mock_free (missing);

  HalvixTestMock *mock = start_template ("timedated");
  ASSERT_NE (mock, nullptr);
  // The template brings its own bus name, which the test did not give.
  EXPECT_STREQ (halvix_test_mock_get_bus_name (mock), "org.freedesktop.timedate1");
  EXPECT_FALSE (halvix_test_mock_add_property (mock, nullptr, "org.freedesktop.timedate1",
                                               "Timezone", g_variant_new_string ("UTC"), error));
  // The message names the control method and the object it was called on.
  EXPECT_THAT (error.message (),
               HasSubstr ("Mock call AddProperty on /org/freedesktop/timedate1 failed"));
}

/* ---- The recording host --------------------------------------------------------- */

TEST_F (Kit, HostKeepsCopiesOfEventsAndScriptsRefusals)
{
  HalvixPlugin *plugin = halvix_plugin_new (producer_ref ());
  // The 5 is the plugin's own token for the event and returns in each dispatch. The host counts
  // handles itself, so its record shows handle 1.
  ASSERT_TRUE (halvix_plugin_declare_event (plugin, 5, (gpointer) "tick", nullptr));
  gchar *value = g_strdup ("one");
  halvix_plugin_dispatch_event (plugin, 5, (gpointer) "n", value);
  g_free (value); /* the copy outlives the plugin's string */

  // Scripts one failure only: the first send of the list below gets this error, and the same list
  // goes through on the second try.
  halvix_test_host_fail_next_send (host (), G_IO_ERROR, G_IO_ERROR_BUSY, "busy");
  // Keys and values alternate in one flat list. They are string literals, so freeing the list's
  // nodes is enough.
  GList *pairs = g_list_append (g_list_append (nullptr, (gpointer) "n"), (gpointer) "two");
  Error error;
  EXPECT_FALSE (halvix_plugin_dispatch_event_list (plugin, 5, pairs, error));
  EXPECT_STREQ (error.message (), "busy");
  EXPECT_TRUE (halvix_plugin_dispatch_event_list (plugin, 5, pairs, error)) << error;
  g_list_free (pairs);

  halvix_test_host_refuse_next_declaration (host ());
  EXPECT_FALSE (halvix_plugin_declare_event (plugin, 6, (gpointer) "refused", nullptr));

  // Three sends were tried and two are recorded, as the scripted refusal leaves no event behind.
  ASSERT_EQ (halvix_test_host_n_events (host ()), 2u);
  EXPECT_EQ (event_name (0), "tick");
  EXPECT_EQ (event_value (0, "n"), "one");
  EXPECT_EQ (event_value (1, "n"), "two");
  EXPECT_EQ (event_value (1, "two"), ""); /* a value, never a key */
  EXPECT_EQ (events ()[1], R"({"event":"tick","handle":1,"values":{"n":"two"}})");
  // The refused declaration is not counted.
  EXPECT_EQ (halvix_test_host_n_declarations (host ()), 1u);
  // Destroying the plugin withdraws the event it still had declared, which the two checks below
  // observe.
  halvix_plugin_destroy (plugin);
  EXPECT_EQ (halvix_test_host_n_withdrawals (host ()), 1u);
  EXPECT_FALSE (halvix_test_host_is_declared (host (), 1));

  /* A wait for more than came says how many did. */
  EXPECT_NONFATAL_FAILURE (wait_for_events (3, 20),
                           "Timed out after 20 ms waiting for 3 events to be sent (2 sent)");
}

/* The waits iterate the fixture's context, which is not the global
 * default one; try_wait_until() gives up without failing the test. */
TEST_F (Kit, WaitsIterateTheTestsOwnContextAndTheTryWaitFailsNothing)
{
  ASSERT_NE (g_main_context_get_thread_default (), g_main_context_default ());
  // One flag for each context, so the test can tell which of them ran.
  bool own = false, global = false;
  GSource *idle = g_idle_source_new ();
  // The comma expression sets the flag and returns FALSE, so the source runs once and is then
  // removed.
  g_source_set_callback (
      idle, [] (gpointer flag) -> gboolean { return *static_cast<bool *> (flag) = true, FALSE; },
      &own, nullptr);
  g_source_attach (idle, g_main_context_get_thread_default ());
  // The context keeps the source until it has run.
  g_source_unref (idle);
  // g_idle_add() attaches to the global default context, whatever the thread's own default is.
  const guint on_global = g_idle_add (
      [] (gpointer flag) -> gboolean { return *static_cast<bool *> (flag) = true, FALSE; },
      &global);

  EXPECT_TRUE (try_wait_until ([&] { return own; }));
  // Nothing iterates the global context here, so its idle stays pending and the wait gives up
  // after 20 ms.
  EXPECT_FALSE (try_wait_until ([&] { return global; }, 20));
  EXPECT_FALSE (HasFailure ());
  // The pending source points at a local variable, so it must not outlive this test.
  g_source_remove (on_global);
  EXPECT_NONFATAL_FAILURE (wait_until ([&] { return global; }, "nothing", 20),
                           "Timed out after 20 ms waiting for nothing");
}

}  // namespace

int
main (int argc, char **argv)
{
  // The helper modes are handled before GoogleTest starts, so a child runs its one task and no
  // tests. The three words must match those passed by start_holder() and run_child().
  if (argc == 2 && strcmp (argv[1], "--hold-children") == 0)
    return hold_children ();
  if (argc == 2 && strcmp (argv[1], "--report-system-bus") == 0)
    return report_system_bus ();
  if (argc == 2 && strcmp (argv[1], "--make-temp-dir") == 0)
    return make_one_temp_dir ();
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
