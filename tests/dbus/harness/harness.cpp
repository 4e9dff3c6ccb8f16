/* D-Bus test harness (see harness.h).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "harness.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef HALVIX_DBUS_DAEMON
#error "HALVIX_DBUS_DAEMON must name the dbus-daemon program"
#endif

namespace halvix::test {

namespace {

/* Child setup of every process the harness starts: it dies with the test
 * process, so an aborted test leaves no daemon or service behind. */
void
die_with_parent (gpointer)
{
  prctl (PR_SET_PDEATHSIG, SIGKILL);
}

using Clock = std::chrono::steady_clock;

SystemBusEnvironment *the_environment = nullptr;

int
remaining_ms (Clock::time_point deadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
  return left.count () > 0 ? static_cast<int> (left.count ()) : 0;
}

/* Reads one line from @fd, waiting at most until @deadline. */
bool
read_line (int fd, Clock::time_point deadline, std::string *line)
{
  line->clear ();
  for (;;)
    {
      struct pollfd pfd = {fd, POLLIN, 0};
      const int ready = poll (&pfd, 1, remaining_ms (deadline));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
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
wait_for_eof (int fd, Clock::time_point deadline)
{
  for (;;)
    {
      struct pollfd pfd = {fd, POLLIN, 0};
      const int ready = poll (&pfd, 1, remaining_ms (deadline));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return false;
      char buffer[256];
      const ssize_t n = read (fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return true;
    }
}

/* Returns the wait status. */
int
reap_child (pid_t pid)
{
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
  g_spawn_close_pid (pid);
  return status;
}

/* A clean end of the service: exit status 0 (a sanitizer's report, a leak
 * included, makes it non-zero). */
bool
check_clean_exit (int status)
{
  if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
    return true;
  if (WIFEXITED (status))
    ADD_FAILURE () << "halvix-test-service exited with status " << WEXITSTATUS (status);
  else
    ADD_FAILURE () << "halvix-test-service was killed by signal " << WTERMSIG (status);
  return false;
}

std::string
take_error (GError *error)
{
  std::string message = error != nullptr ? error->message : "no error given";
  g_clear_error (&error);
  return message;
}

}  // namespace

/* ---- Names ---------------------------------------------------------------- */

std::string
object_path (unsigned index)
{
  return std::string (kControlPath) + "/Object" + std::to_string (index);
}

std::string
unique_bus_name (const char *stem)
{
  static std::atomic<unsigned> counter{0};
  return std::string (stem) + ".p" + std::to_string (getpid ()) + "_" +
         std::to_string (counter++);
}

std::string
bus_config_path (const char *config_name)
{
  if (g_path_is_absolute (config_name))
    return config_name;
  return std::string (HALVIX_TEST_DBUS_DIR) + "/" + config_name;
}

std::string
print (GVariant *v)
{
  if (v == nullptr)
    return "NULL";
  gchar *text = g_variant_print (v, TRUE);
  std::string result = text;
  g_free (text);
  return result;
}

/* ---- PrivateBus ----------------------------------------------------------- */

PrivateBus::PrivateBus (std::string config_name) : config_ (bus_config_path (config_name.c_str ()))
{
}

PrivateBus::~PrivateBus ()
{
  stop (SIGTERM);
  if (!dir_.empty ())
    {
      g_remove ((dir_ + "/bus").c_str ());
      g_rmdir (dir_.c_str ());
    }
}

bool
PrivateBus::start ()
{
  if (running ())
    return true;
  if (dir_.empty ())
    {
      GError *error = nullptr;
      gchar *dir = g_dir_make_tmp ("halvix-bus-XXXXXX", &error);
      if (dir == nullptr)
        {
          ADD_FAILURE () << "No temporary directory for the bus: " << take_error (error);
          return false;
        }
      dir_ = dir;
      g_free (dir);
    }
  const std::string socket = dir_ + "/bus";
  g_remove (socket.c_str ()); /* left by a killed daemon */

  const std::string config_arg = "--config-file=" + config_;
  const std::string address_arg = "--address=unix:path=" + socket;
  const char *argv[] = {HALVIX_DBUS_DAEMON, config_arg.c_str (), "--nofork", "--print-address",
                        address_arg.c_str (), nullptr};
  GError *error = nullptr;
  int out = -1;
  if (!g_spawn_async_with_pipes (nullptr, const_cast<char **> (argv), nullptr,
                                 G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent, nullptr, &pid_, nullptr,
                                 &out, nullptr, &error))
    {
      pid_ = -1;
      ADD_FAILURE () << "Could not start " << HALVIX_DBUS_DAEMON << ": " << take_error (error);
      return false;
    }

  std::string line;
  const bool got = read_line (out, Clock::now () + kDefaultTimeout, &line);
  close (out);
  if (!got || line.empty ())
    {
      ADD_FAILURE () << "dbus-daemon printed no address (config " << config_ << ")";
      stop (SIGKILL);
      return false;
    }
  address_ = line;
  return true;
}

void
PrivateBus::stop (int signal)
{
  if (!running ())
    return;
  ::kill (pid_, signal);
  reap_child (pid_);
  pid_ = -1;
  address_.clear ();
}

void
PrivateBus::use_as_system_bus () const
{
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str (), TRUE);
}

void
keep_process_on_bus_loss ()
{
  GError *error = nullptr;
  GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr)
    {
      g_clear_error (&error); /* no bus, so nothing to lose */
      return;
    }
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  /* Held, so that GIO does not drop the shared connection and make a new
   * one with exit-on-close back on. */
  static GDBusConnection *kept = nullptr;
  g_clear_object (&kept);
  kept = connection;
}

/* ---- SystemBusEnvironment ------------------------------------------------- */

SystemBusEnvironment::SystemBusEnvironment (const char *config_name) : bus_ (config_name)
{
  the_environment = this;
}

void
SystemBusEnvironment::SetUp ()
{
  install_log_guard ();
  ASSERT_TRUE (bus_.start ());
  bus_.use_as_system_bus ();
}

void
SystemBusEnvironment::TearDown ()
{
  if (bus_.running ())
    keep_process_on_bus_loss ();
  bus_.stop (SIGTERM);
}

PrivateBus &
system_bus ()
{
  g_assert (the_environment != nullptr);
  return the_environment->bus ();
}

/* ---- Main context --------------------------------------------------------- */

bool
wait_until (const std::function<bool ()> &done, const char *what,
            std::chrono::milliseconds timeout)
{
  GMainContext *context = g_main_context_ref_thread_default ();
  bool timed_out = false;
  GSource *timer = g_timeout_source_new (static_cast<guint> (timeout.count ()));
  g_source_set_callback (
      timer,
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer, context);

  bool ok;
  while (!(ok = done ()) && !timed_out)
    g_main_context_iteration (context, TRUE);

  g_source_destroy (timer);
  g_source_unref (timer);
  g_main_context_unref (context);
  if (!ok)
    ADD_FAILURE () << "Timed out after " << timeout.count () << " ms waiting for " << what;
  return ok;
}

void
drain_main_context ()
{
  GMainContext *context = g_main_context_ref_thread_default ();
  /* Bounded: a source that is always ready must not hang the test. */
  for (int i = 0; i < 1000000 && g_main_context_iteration (context, FALSE); i++)
    {
    }
  g_main_context_unref (context);
}

MainContextScope::MainContextScope () : context_ (g_main_context_new ())
{
  g_main_context_push_thread_default (context_);
}

MainContextScope::~MainContextScope ()
{
  drain_main_context ();
  g_main_context_pop_thread_default (context_);
  g_main_context_unref (context_);
}

/* ---- Logs ----------------------------------------------------------------- */

namespace {

GLogWriterOutput
guard_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
    {
      const char *domain = "(default)";
      const char *message = "";
      for (gsize i = 0; i < n_fields; i++)
        {
          if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char *> (fields[i].value);
          else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const char *> (fields[i].value);
        }
      ADD_FAILURE () << "Unexpected log message in " << domain << ": " << message;
    }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

}  // namespace

void
install_log_guard ()
{
  static std::atomic<bool> installed{false};
  if (!installed.exchange (true))
    g_log_set_writer_func (guard_writer, nullptr, nullptr);
}

LogCapture::LogCapture (const char *domain, GLogLevelFlags levels)
    : domain_ (domain != nullptr ? domain : "")
{
  handler_id_ = g_log_set_handler (
      domain, static_cast<GLogLevelFlags> (levels | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      handle, this);
}

LogCapture::~LogCapture ()
{
  g_log_remove_handler (domain_.empty () ? nullptr : domain_.c_str (), handler_id_);
}

void
LogCapture::handle (const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
{
  static_cast<LogCapture *> (self)->messages_.emplace_back (message);
}

/* ---- ServiceProcess ------------------------------------------------------- */

ServiceProcess::ServiceProcess () : ServiceProcess (Options{}) {}

ServiceProcess::ServiceProcess (Options options) : options_ (std::move (options))
{
  if (options_.bus_name.empty ())
    options_.bus_name = unique_bus_name ();
  if (options_.address.empty ())
    options_.address = system_bus ().address ();
}

ServiceProcess::~ServiceProcess ()
{
  if (running ())
    kill (SIGKILL);
  g_clear_object (&connection_);
}

namespace {

struct OwnerWatch {
  bool        reported = false;
  std::string owner; /* empty: no owner */
};

void
owner_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner = owner;
}

void
owner_vanished (GDBusConnection *, const gchar *, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner.clear ();
}

}  // namespace

/* Waits, in a context of its own, until the name is owned (@want_owner)
 * or free; @stdout_fd, when not -1, ends the wait early when the child
 * dies. */
static bool
wait_for_name (GDBusConnection *connection, const std::string &name, bool want_owner,
               int stdout_fd, std::string *owner)
{
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);

  OwnerWatch watch;
  const guint watch_id = g_bus_watch_name_on_connection (
      connection, name.c_str (), G_BUS_NAME_WATCHER_FLAGS_NONE, owner_appeared, owner_vanished,
      &watch, nullptr);

  bool child_gone = false;
  GSource *hangup = nullptr;
  if (stdout_fd >= 0)
    {
      hangup = g_unix_fd_source_new (stdout_fd, static_cast<GIOCondition> (G_IO_HUP | G_IO_ERR));
      GUnixFDSourceFunc on_hangup = [] (gint, GIOCondition, gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      };
      g_source_set_callback (hangup, G_SOURCE_FUNC (on_hangup), &child_gone, nullptr);
      g_source_attach (hangup, context);
    }

  const bool ok = wait_until (
      [&] { return child_gone || (watch.reported && watch.owner.empty () != want_owner); },
      want_owner ? "the service to own its name" : "the service's name to be released") &&
                  !child_gone;
  if (child_gone)
    ADD_FAILURE () << "halvix-test-service exited before owning " << name;
  if (owner != nullptr)
    *owner = watch.owner;

  g_bus_unwatch_name (watch_id);
  if (hangup != nullptr)
    {
      g_source_destroy (hangup);
      g_source_unref (hangup);
    }
  drain_main_context ();
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  return ok;
}

bool
ServiceProcess::start ()
{
  if (running ())
    return true;

  if (connection_ != nullptr && g_dbus_connection_is_closed (connection_))
    g_clear_object (&connection_);
  if (connection_ == nullptr)
    {
      GError *error = nullptr;
      const char *system_address = g_getenv ("DBUS_SYSTEM_BUS_ADDRESS");
      if (g_strcmp0 (system_address, options_.address.c_str ()) == 0)
        connection_ = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
      else
        connection_ = g_dbus_connection_new_for_address_sync (
            options_.address.c_str (),
            static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
      if (connection_ == nullptr)
        {
          ADD_FAILURE () << "No connection to " << options_.address << ": " << take_error (error);
          return false;
        }
    }

  const std::string n_objects = std::to_string (options_.n_objects);
  const char *argv[] = {HALVIX_TEST_SERVICE, "--address", options_.address.c_str (), "--name",
                        options_.bus_name.c_str (), "--objects", n_objects.c_str (), nullptr};
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes (nullptr, const_cast<char **> (argv), nullptr,
                                 G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent, nullptr, &pid_, nullptr,
                                 &stdout_fd_, nullptr, &error))
    {
      pid_ = -1;
      ADD_FAILURE () << "Could not start " << HALVIX_TEST_SERVICE << ": " << take_error (error);
      return false;
    }

  std::string owner;
  if (!wait_for_name (connection_, options_.bus_name, true, stdout_fd_, &owner))
    {
      kill (SIGKILL);
      return false;
    }
  unique_name_ = owner;
  return true;
}

int
ServiceProcess::reap ()
{
  const int status = reap_child (pid_);
  pid_ = -1;
  close (stdout_fd_);
  stdout_fd_ = -1;
  /* The next owner (or the next test) must not see this one's name. */
  if (connection_ != nullptr && !g_dbus_connection_is_closed (connection_) && !unique_name_.empty ())
    wait_for_name (connection_, unique_name_, false, -1, nullptr);
  unique_name_.clear ();
  return status;
}

void
ServiceProcess::kill (int signal)
{
  if (!running ())
    return;
  ::kill (pid_, signal);
  const int status = reap ();
  /* The service ends cleanly on these two. */
  if (signal == SIGTERM || signal == SIGINT)
    check_clean_exit (status);
}

bool
ServiceProcess::exit ()
{
  if (!running ())
    return true;
  const bool asked = control ("Exit", nullptr);
  const bool gone = wait_for_eof (stdout_fd_, Clock::now () + kDefaultTimeout);
  if (!gone)
    {
      ADD_FAILURE () << "halvix-test-service did not exit";
      ::kill (pid_, SIGKILL);
    }
  const bool clean = check_clean_exit (reap ());
  return asked && gone && clean;
}

bool
ServiceProcess::control (const char *method, GVariant *args)
{
  if (!running () || connection_ == nullptr)
    {
      if (args != nullptr)
        g_variant_unref (g_variant_ref_sink (args));
      ADD_FAILURE () << "No service to call " << method << " on";
      return false;
    }
  GError *error = nullptr;
  /* To the unique name: the control object stays reachable while the
   * well-known name is released. */
  GVariant *reply = g_dbus_connection_call_sync (
      connection_, unique_name_.c_str (), kControlPath, kControlInterface, method, args,
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int> (kDefaultTimeout.count ()), nullptr, &error);
  if (reply == nullptr)
    {
      ADD_FAILURE () << "Control call " << method << " failed: " << take_error (error);
      return false;
    }
  g_variant_unref (reply);
  return true;
}

bool
ServiceProcess::emit (const std::string &path, const char *interface, const char *signal,
                      GVariant *args, guint count)
{
  return control ("Emit", g_variant_new ("(ossvu)", path.c_str (), interface, signal, args, count));
}

bool
ServiceProcess::emit_counted (const std::string &path, const char *interface, const char *signal,
                              guint count)
{
  return control ("EmitCounted", g_variant_new ("(ossu)", path.c_str (), interface, signal, count));
}

bool
ServiceProcess::release_name ()
{
  return control ("ReleaseName", nullptr);
}

bool
ServiceProcess::acquire_name ()
{
  return control ("AcquireName", nullptr);
}

bool
ServiceProcess::ping ()
{
  return control ("Ping", nullptr);
}

/* ---- RecordingPlugin ------------------------------------------------------ */

RecordingPlugin::RecordingPlugin () : producer_ (evhost_producer_new ())
{
  plugin_ = halvix_plugin_dbus_new (&producer_);
  plugin_->user_data = this;
  plugin_->service_up = service_up;
  plugin_->service_down = service_down;
  plugin_->signal_received = signal_received;
}

RecordingPlugin::~RecordingPlugin ()
{
  destroy ();
  evhost_producer_free (producer_);
}

void
RecordingPlugin::destroy ()
{
  if (plugin_ != nullptr)
    halvix_plugin_dbus_destroy (g_steal_pointer (&plugin_));
}

gboolean
RecordingPlugin::add (int id, const std::string &bus_name, const std::string &path,
                      const char *interface, const char *property_interface)
{
  return halvix_plugin_dbus_setup_connection (plugin_, id, bus_name.c_str (), path.c_str (),
                                              interface, property_interface);
}

HalvixPluginDbusConnection *
RecordingPlugin::record (int id) const
{
  return static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin_->connections, GINT_TO_POINTER (id)));
}

RecordingPlugin &
RecordingPlugin::self (HalvixPluginDbus *plugin)
{
  return *static_cast<RecordingPlugin *> (plugin->user_data);
}

void
RecordingPlugin::service_up (HalvixPluginDbus *plugin)
{
  RecordingPlugin &me = self (plugin);
  me.ups++;
  me.reports.emplace_back ("up");
  if (me.on_up)
    me.on_up (me);
}

void
RecordingPlugin::service_down (HalvixPluginDbus *plugin)
{
  RecordingPlugin &me = self (plugin);
  me.downs++;
  me.reports.emplace_back ("down");
  if (me.on_down)
    me.on_down (me);
}

void
RecordingPlugin::signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters)
{
  RecordingPlugin &me = self (plugin);
  me.signals.push_back ({id, print (parameters)});
  if (me.on_signal)
    me.on_signal (me, id, parameters);
}

bool
RecordingPlugin::wait_ups (int n)
{
  return wait_until ([&] { return ups >= n; }, "service_up");
}

bool
RecordingPlugin::wait_downs (int n)
{
  return wait_until ([&] { return downs >= n; }, "service_down");
}

bool
RecordingPlugin::wait_signals (std::size_t n)
{
  return wait_until ([&] { return signals.size () >= n; }, "signal_received");
}

/* ---- WeakObject ----------------------------------------------------------- */

void
WeakObject::reset (gpointer object)
{
  if (object_ != nullptr)
    g_object_remove_weak_pointer (G_OBJECT (object_), &object_);
  object_ = object;
  if (object_ != nullptr)
    g_object_add_weak_pointer (G_OBJECT (object_), &object_);
}

}  // namespace halvix::test
