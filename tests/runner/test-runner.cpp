/* halvix-run, end to end: a plugin's shared object (runner-plugin.c) run
 * through the runner against a mock service on the kit's bus, its JSON
 * lines and exit status checked, and the runner's refusals.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix-testkit.hpp>

#include <glib/gstdio.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

using halvix::testkit::Error;

// Starts the halvix-run program as a child process and checks what it prints and how it exits. A
// test launches it with its two outputs going to files, polls those files until an expected text
// appears, sends a signal if the case needs one, and then compares the exit status and the output.
// The exit is reported by a callback on the test's main context, so it is noticed while a wait
// iterates that context. Output compared in full is read after exit_status(), when the child
// writes no more.
std::string
read_file (const std::string &path)
{
  gchar *text = nullptr;
  // A file that cannot be read counts as empty, so a poll simply looks again.
  if (!g_file_get_contents (path.c_str (), &text, nullptr, nullptr))
    return "";
  std::string copy (text);
  g_free (text);
  return copy;
}

// Empty pieces are dropped, so the final newline adds no entry: "a\n\nb\n" gives {"a", "b"}. A
// comparison through this function therefore does not notice blank lines.
std::vector<std::string>
lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  gchar **split = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **line = split; *line != nullptr; line++)
    if (**line != '\0')
      lines.emplace_back (*line);
  g_strfreev (split);
  return lines;
}

class Runner : public halvix::testkit::Test {
 protected:
  // Runs before the base fixture's destructor, so wait_until() can still be used to see the child
  // out.
  ~Runner () override { reset (); }

  /* Kills the runner if it still runs and removes its files. */
  void reset ()
  {
    if (runner_ != nullptr)
      {
        if (!exited_)
          {
            // This only sends the kill. The wait lets on_exited() run, which still uses runner_
            // and this object, so the reference is dropped after it.
            g_subprocess_force_exit (runner_);
            wait_until ([this] { return exited_; }, "the killed halvix-run to exit");
          }
        g_clear_object (&runner_);
      }
    // Cleared for the next launch(), whose waits would otherwise take the previous runner's exit
    // for their own.
    exited_ = false;
    if (dir_ != nullptr)
      {
        // The files go first because g_rmdir() removes only an empty directory.
        g_remove (out_.c_str ());
        g_remove (err_.c_str ());
        g_rmdir (dir_);
        g_clear_pointer (&dir_, g_free);
      }
  }

  /* halvix-run with @args after its program name; its standard output and
   * error go to files. The system-bus variable is left out, so that only
   * --address can lead it to the kit's bus. */
  void launch (const std::vector<std::string> &args)
  {
    // Lets one test launch several times, as the table of refusals does: each run gets a new
    // directory and starts without old output.
    reset ();
    dir_ = halvix_test_make_temp_dir ("runner", nullptr);
    ASSERT_NE (dir_, nullptr);
    out_ = std::string (dir_) + "/out";
    err_ = std::string (dir_) + "/err";
    GSubprocessLauncher *launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    g_subprocess_launcher_set_stdout_file_path (launcher, out_.c_str ());
    g_subprocess_launcher_set_stderr_file_path (launcher, err_.c_str ());
    g_subprocess_launcher_unsetenv (launcher, "DBUS_SYSTEM_BUS_ADDRESS");
    // The array borrows the strings of @args, which outlive the spawn call, and must end with a
    // null pointer.
    std::vector<const char *> argv = { g_getenv ("HALVIX_RUN") };
    for (const auto &arg : args)
      argv.push_back (arg.c_str ());
    argv.push_back (nullptr);
    Error error;
    runner_ = g_subprocess_launcher_spawnv (launcher, argv.data (), error);
    g_object_unref (launcher);
    ASSERT_NE (runner_, nullptr) << error;
    // The callback gets a plain pointer to the fixture, and no reference protects it. That is why
    // reset() waits for the exit before the fixture goes.
    g_subprocess_wait_async (runner_, nullptr, on_exited, this);
  }

  // Starts nothing: it builds the argument list for launch(), with the plugin first, then
  // --address and the kit's address, then @more.
  std::vector<std::string> launch_plugin (std::vector<std::string> more)
  {
    std::vector<std::string> args = { g_getenv ("HALVIX_RUNNER_PLUGIN"), "--address",
                                      halvix_test_bus_get_address (bus ()) };
    args.insert (args.end (), more.begin (), more.end ());
    return args;
  }

  /* The runner's exit status, once it exited (bounded). */
  int exit_status ()
  {
    if (!wait_until ([this] { return exited_; }, "halvix-run to exit"))
      return -1;
    // A runner killed by a signal gives -1, as a timeout does, so neither can pass for a status
    // the runner chose itself.
    return g_subprocess_get_if_exited (runner_) ? g_subprocess_get_exit_status (runner_) : -1;
  }

  // Searches the whole file on each look, so text printed before the call satisfies it at once.
  bool wait_for_output (const char *text, const char *what)
  {
    return poll_until ([&] { return read_file (out_).find (text) != std::string::npos; }, what);
  }
  bool wait_for_log (const char *text, const char *what)
  {
    return poll_until ([&] { return read_file (err_).find (text) != std::string::npos; }, what);
  }

  std::string stdout_text () const { return read_file (out_); }
  std::string stderr_text () const { return read_file (err_); }
  void send_signal (int signal) { g_subprocess_send_signal (runner_, signal); }

 private:
  /* A file growing wakes no main context: look again every 10 ms. */
  bool poll_until (const std::function<bool ()> &done, const char *what)
  {
    // The callback does nothing. Its dispatch wakes the context, and wait_until() then evaluates
    // @done again.
    GSource *tick = g_timeout_source_new (10);
    g_source_set_callback (tick, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                           nullptr);
    g_source_attach (tick, g_main_context_get_thread_default ());
    const bool ok = wait_until (done, what);
    // The context holds its own reference, so dropping ours alone would leave the timer ticking.
    g_source_destroy (tick);
    g_source_unref (tick);
    return ok;
  }

  static void on_exited (GObject *, GAsyncResult *result, gpointer data)
  {
    auto *self = static_cast<Runner *> (data);
    // The status stays with the subprocess object, where exit_status() reads it once exited_ is
    // set.
    g_subprocess_wait_finish (self->runner_, result, nullptr);
    self->exited_ = true;
  }

  GSubprocess *runner_ = nullptr;
  // Belongs to the present runner_: set by on_exited(), cleared by reset().
  bool exited_ = false;
  gchar *dir_ = nullptr;
  std::string out_, err_;
};

/* The main path, stopped by either signal a host stops on. */
class RunnerStops : public Runner, public ::testing::WithParamInterface<int> {};

TEST_P (RunnerStops, PrintsEachEventAsAJsonLineAndWithdrawsThemOnTheSignal)
{
  HalvixTestMock *mock = start_mock ("org.example.Runner", "/org/example/Runner",
                                     "org.example.Runner");
  ASSERT_NE (mock, nullptr);
  // The quotes in the value make the runner escape them. The expected line is a raw string, so its
  // backslashes are part of the output.
  ASSERT_TRUE (add_property (mock, "org.example.Runner", "Greeting", "hello \"you\""));

  launch (launch_plugin ({}));
  ASSERT_TRUE (wait_for_output ("\"event\":\"greeting\"", "the greeting event"));
  // D-Bus keeps no signal for a late subscriber, so Ping is emitted after the greeting has shown
  // the plugin at work.
  ASSERT_TRUE (emit_signal (mock, "org.example.Runner", "Ping", "one"));
  ASSERT_TRUE (wait_for_output ("\"event\":\"ping\"", "the ping event"));

  send_signal (GetParam ());
  EXPECT_EQ (exit_status (), 0) << stderr_text ();
  EXPECT_EQ (lines_of (stdout_text ()),
             (std::vector<std::string>{
                 R"({"event":"greeting","handle":1,"values":{"text":"hello \"you\""}})",
                 R"({"event":"ping","handle":2,"values":{"what":"one"}})" }));
  // Whole lists are compared, so one unexpected extra line on either output fails the test.
  EXPECT_EQ (lines_of (stderr_text ()),
             (std::vector<std::string>{ "[runner-plugin] started",
                                        "[host] summary: 2 events sent, 0 failures" }));
}

INSTANTIATE_TEST_SUITE_P (Signals, RunnerStops, ::testing::Values (SIGTERM, SIGINT),
                          [] (const ::testing::TestParamInfo<int> &signal) {
                            // Ends the test names in SIGTERM or SIGINT instead of the index 0 or
                            // 1.
                            return std::string (signal.param == SIGTERM ? "SIGTERM" : "SIGINT");
                          });

TEST_F (Runner, FailsWhenThePluginLeavesEventsDeclared)
{
  launch (launch_plugin ({ "--entry", "runner_plugin_entry_leaving_events" }));
  // Without this wait the signal could arrive before the plugin's entry point has run.
  ASSERT_TRUE (wait_for_log ("[runner-plugin] started", "the plugin to start"));
  send_signal (SIGTERM);
  EXPECT_EQ (exit_status (), 1);
  EXPECT_NE (stderr_text ().find ("[host] error: 2 events are still declared after the plugin "
                                  "stopped\n[host] summary: 0 events sent, 0 failures\n"),
             std::string::npos)
      << stderr_text ();
}

/* What it refuses: the exit status and the line that says why. */
TEST_F (Runner, RefusesWhatItCannotRunAndSaysWhy)
{
  const std::string plugin = g_getenv ("HALVIX_RUNNER_PLUGIN");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
    { {}, 2, "halvix-run: no plugin given\n" },
    { { plugin, "--bogus" }, 2, "halvix-run: unknown option '--bogus'\n" },
    { { plugin, "--entry" }, 2, "halvix-run: a value must follow '--entry'\n" },
    { { plugin, "--system", "--address", "unix:path=/x" }, 2,
      "halvix-run: --system and --address exclude each other\n" },
    { { "/nonexistent/plugin.so" }, 3, "halvix-run: cannot load /nonexistent/plugin.so: " },
    { { plugin, "--entry", "no_such_entry" }, 3,
      "halvix-run: " + plugin + " has no entry point 'no_such_entry' (export it with "
      "HALVIX_PLUGIN_EXPORT, or name another one with --entry)\n" },
    { { plugin, "--entry", "runner_plugin_entry_not_starting" }, 3,
      "halvix-run: " + plugin + " did not start: runner_plugin_entry_not_starting returned NULL\n" },
  };
  for (const auto &c : cases)
    {
      // The rows share the same checks, so the trace tells which arguments failed.
      SCOPED_TRACE (::testing::PrintToString (c.args));
      launch (c.args);
      EXPECT_EQ (exit_status (), c.status);
      // A search rather than a comparison, since the row for a missing file ends where the
      // loader's own reason begins.
      EXPECT_NE (stderr_text ().find (c.message), std::string::npos) << stderr_text ();
      EXPECT_EQ (stdout_text (), "");
    }
}

}  // namespace
