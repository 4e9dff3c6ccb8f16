/* D-Bus test harness (see harness.h): the test kit, with GoogleTest
 * failures and the project's test service.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "harness.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace halvix::test {

namespace {

// Ties the pieces below together. SystemBusEnvironment's constructor stores itself here and
// system_bus() reads it back; ServiceProcess takes its default address from that bus, and
// stranger_connection() connects to it. The environment must therefore be constructed before
// either of them needs the bus. Kit calls that can fail hand their GError to succeeded(), which
// turns it into a test failure and a bool. The waits and the plugin's callbacks share the
// thread-default main context, so records in RecordingPlugin grow while a wait iterates it.
SystemBusEnvironment *the_environment = nullptr;

/* Records a failure for a kit call that failed; true when it did not.
 * Call it after the call, not around it: the error is read here. */
bool
succeeded (gboolean ok, GError *error)
{
  if (!ok)
    ADD_FAILURE () << (error != nullptr ? error->message : "failed, with no error given");
  // Frees through this function's own copy of the pointer, so the caller's variable dangles
  // afterwards and must not be read again. A NULL error is fine here.
  g_clear_error (&error);
  return ok != FALSE;
}

/* A clean end of the service: exit status 0 (a sanitizer's report, a leak
 * included, makes it non-zero). */
bool
check_clean_exit (int status)
{
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; the signal
  // number is read only in the other case.
  if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
    return true;
  if (WIFEXITED (status))
    ADD_FAILURE () << "halvix-test-service exited with status " << WEXITSTATUS (status);
  else
    ADD_FAILURE () << "halvix-test-service was killed by signal " << WTERMSIG (status);
  return false;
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
  // The process id keeps test binaries that run side by side apart, and the counter keeps names
  // within one process apart. The "p" is needed because an element of a bus name may not begin
  // with a digit. In process 4242 the first two names end in ".p4242_0" and ".p4242_1".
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

GVariant *
properties_changed (const char *interface, const char *changes, const char *invalidated)
{
  // The @a{sv} and @as annotations give the parser the types it cannot infer from an empty "{}" or
  // "[]". With the defaults and one change the text reads ('org.halvix.Test.Methods', @a{sv}
  // {'Name': <'x'>}, @as []). Text that does not parse aborts the program, as
  // g_variant_new_parsed() treats it as a programming error.
  gchar *text = g_strdup_printf ("('%s', @a{sv} %s, @as %s)", interface, changes, invalidated);
  GVariant *value = g_variant_new_parsed (text);
  g_free (text);
  return value;
}

/* ---- PrivateBus ----------------------------------------------------------- */

PrivateBus::PrivateBus (std::string config_name) : bus_ (halvix_test_bus_new ())
{
  halvix_test_bus_set_config_file (bus_, bus_config_path (config_name.c_str ()).c_str ());
}

PrivateBus::~PrivateBus ()
{
  halvix_test_bus_free (bus_);
}

bool
PrivateBus::start ()
{
  GError *error = nullptr;
  const gboolean started = halvix_test_bus_start (bus_, &error);
  // Takes over the error and frees it, so nothing below may use it.
  const bool ok = succeeded (started, error);
  const char *address = halvix_test_bus_get_address (bus_);
  // Read again on each start. A std::string cannot be built from NULL, so a missing address
  // becomes an empty one.
  address_ = address != nullptr ? address : "";
  return ok;
}

void
PrivateBus::stop (int signal)
{
  halvix_test_bus_stop (bus_, signal);
  // Keeps address() from naming a daemon that is gone; start() fills it in again.
  address_.clear ();
}

bool
PrivateBus::running () const
{
  return halvix_test_bus_is_running (bus_);
}

pid_t
PrivateBus::pid () const
{
  return running () ? halvix_test_bus_get_pid (bus_) : -1;
}

void
PrivateBus::use_as_system_bus () const
{
  halvix_test_bus_use_as_system_bus (bus_);
}

void
keep_process_on_bus_loss ()
{
  halvix_test_keep_process_on_bus_loss ();
}

/* ---- SystemBusEnvironment ------------------------------------------------- */

SystemBusEnvironment::SystemBusEnvironment (const char *config_name) : bus_ (config_name)
{
  the_environment = this;
}

void
SystemBusEnvironment::SetUp ()
{
  // The guard goes in first so that warnings logged while the bus starts count as failures too.
  // ASSERT_TRUE returns from SetUp when the start fails, so a bus that did not start is not made
  // the system bus.
  install_log_guard ();
  ASSERT_TRUE (bus_.start ());
  bus_.use_as_system_bus ();
}

void
SystemBusEnvironment::TearDown ()
{
  bus_.stop (SIGTERM);
}

PrivateBus &
system_bus ()
{
  // Aborts when no environment was registered in this binary, instead of dereferencing NULL.
  g_assert (the_environment != nullptr);
  return the_environment->bus ();
}

GDBusConnection *
stranger_connection (GError **error)
{
  // Opens a new connection rather than the shared one. The message-bus flag makes GIO say Hello to
  // the daemon, and that is what gets this connection its own unique name.
  return g_dbus_connection_new_for_address_sync (
      system_bus ().address ().c_str (),
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

/* ---- Main context --------------------------------------------------------- */

namespace {

// The kit takes a plain function and a pointer, so the std::function travels as the pointer and is
// called here.
gboolean
call_condition (gpointer done)
{
  return (*static_cast<const std::function<bool ()> *> (done)) () ? TRUE : FALSE;
}

}  // namespace

bool
wait_until (const std::function<bool ()> &done, const char *what,
            std::chrono::milliseconds timeout)
{
  GError *error = nullptr;
  // The const_cast only gets the address through a gpointer; call_condition restores the const and
  // does not modify the function.
  const gboolean ok = halvix_test_wait_until (call_condition,
                                              const_cast<std::function<bool ()> *> (&done), what,
                                              static_cast<guint> (timeout.count ()), &error);
  return succeeded (ok, error);
}

void
drain_main_context ()
{
  halvix_test_drain_main_context ();
}

MainContextScope::MainContextScope () : context_ (g_main_context_new ())
{
  g_main_context_push_thread_default (context_);
}

MainContextScope::~MainContextScope ()
{
  // Must come before the pop: draining works on the thread-default context, which after the pop
  // would be the outer one, and this context's pending callbacks would go undelivered.
  drain_main_context ();
  g_main_context_pop_thread_default (context_);
  g_main_context_unref (context_);
}

/* ---- Descriptors ---------------------------------------------------------- */

std::string
read_all (int fd)
{
  std::string text;
  char buffer[256];
  ssize_t n;
  // Ends at end of file (0) or on an error (-1), in which case the text read so far is returned.
  // On a pipe the end comes only once every write end is closed. Appending by length keeps zero
  // bytes.
  while ((n = read (fd, buffer, sizeof buffer)) > 0)
    text.append (buffer, static_cast<std::size_t> (n));
  return text;
}

int
open_descriptors ()
{
  int n = 0;
  DIR *dir = opendir ("/proc/self/fd");
  // Skips "." and "..". The listing includes the descriptor opendir() itself uses: with 0, 1 and 2
  // open it shows four entries, and the result is 4 - 1 = 3.
  while (const dirent *entry = readdir (dir))
    n += entry->d_name[0] != '.';
  closedir (dir);
  return n - 1; /* the directory's own */
}

::testing::AssertionResult
descriptors_back_to (int before)
{
  GSource *poll = g_timeout_source_new (5);
  // The callback does nothing; its dispatch alone makes the wait look at the count again. It has
  // to return G_SOURCE_CONTINUE, or the timer would fire once and leave the wait without a
  // wake-up.
  g_source_set_callback (poll, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                         nullptr);
  // Attached by hand because g_timeout_add() would use the global default context, which is not
  // the one being iterated inside a MainContextScope. A NULL here means the global default.
  g_source_attach (poll, g_main_context_get_thread_default ());
  const bool settled =
      wait_until ([&] { return open_descriptors () <= before; }, "the descriptor count");
  // Destroying detaches the timer from the context; the unref then drops the reference from
  // g_timeout_source_new().
  g_source_destroy (poll);
  g_source_unref (poll);
  if (settled)
    return ::testing::AssertionSuccess ();
  // The timed-out wait has already recorded a failure of its own; this result adds the numbers.
  return ::testing::AssertionFailure () << open_descriptors () << " descriptors open, "
                                        << before << " before";
}

/* ---- Logs ----------------------------------------------------------------- */

void
install_log_guard ()
{
  halvix_test_log_guard_install ([] (const char *message, gpointer) { ADD_FAILURE () << message; },
                                 nullptr);
}

LogCapture::LogCapture (const char *domain, GLogLevelFlags levels)
    : capture_ (halvix_test_log_capture_new (domain, levels))
{
}

LogCapture::~LogCapture ()
{
  halvix_test_log_capture_free (capture_);
}

const std::vector<std::string> &
LogCapture::messages () const
{
  const guint n = halvix_test_log_capture_n_messages (capture_);
  // Copies only what arrived since the last call: with 2 messages cached and 5 in the capture, it
  // fetches indices 2, 3 and 4. The returned reference is to this cache, so a later call or
  // clear() changes what the caller sees.
  for (guint i = static_cast<guint> (messages_.size ()); i < n; i++)
    messages_.emplace_back (halvix_test_log_capture_message (capture_, i));
  return messages_;
}

void
LogCapture::clear ()
{
  // Both lists must be emptied together. The cache's size is the next index to fetch, so a stale
  // cache would make messages() skip new arrivals.
  halvix_test_log_capture_clear (capture_);
  messages_.clear ();
}

/* ---- ServiceProcess ------------------------------------------------------- */

ServiceProcess::ServiceProcess () : ServiceProcess (Options{}) {}

ServiceProcess::ServiceProcess (Options options) : options_ (std::move (options))
{
  // The defaults are filled in before argv is built, because argv points into these strings. An
  // empty address needs the registered environment.
  if (options_.bus_name.empty ())
    options_.bus_name = unique_bus_name ();
  if (options_.address.empty ())
    options_.address = system_bus ().address ();
  // A named string, so that the pointer in argv stays valid through the kit call below.
  const std::string n_objects = std::to_string (options_.n_objects);
  const char *argv[] = {HALVIX_TEST_SERVICE, "--address", options_.address.c_str (), "--name",
                        options_.bus_name.c_str (), "--objects", n_objects.c_str (), nullptr};
  service_ = halvix_test_service_new (options_.address.c_str (), options_.bus_name.c_str (), argv);
}

ServiceProcess::~ServiceProcess ()
{
  halvix_test_service_free (service_);
}

bool
ServiceProcess::start ()
{
  GError *error = nullptr;
  const gboolean ok = halvix_test_service_start (service_, &error);
  return succeeded (ok, error);
}

bool
ServiceProcess::running () const
{
  return halvix_test_service_is_running (service_);
}

pid_t
ServiceProcess::pid () const
{
  return running () ? halvix_test_service_get_pid (service_) : -1;
}

void
ServiceProcess::kill (int signal)
{
  const int status = halvix_test_service_kill (service_, signal);
  /* The service ends cleanly on these two. */
  if (status != -1 && (signal == SIGTERM || signal == SIGINT))
    check_clean_exit (status);
}

bool
ServiceProcess::exit ()
{
  // A service that is not running counts as success, and its earlier exit status is not examined.
  if (!running ())
    return true;
  // The result is kept instead of returned at once, so that the process is still waited for when
  // the call fails.
  const bool asked = control ("Exit", nullptr);
  // Starts as a clean status, so a wait that fails without filling it in is reported once, by
  // succeeded().
  int status = 0;
  GError *error = nullptr;
  const gboolean exited = halvix_test_service_wait_exit (service_, &status, &error);
  const bool gone = succeeded (exited, error);
  const bool clean = check_clean_exit (status);
  return asked && gone && clean;
}

bool
ServiceProcess::control (const char *method, GVariant *args)
{
  if (!running ())
    {
      // Callers hand over floating arguments, which the D-Bus call would normally consume. Sinking
      // and then dropping the reference frees them on this path, and leaves a caller's own
      // reference intact if they were not floating.
      if (args != nullptr)
        g_variant_unref (g_variant_ref_sink (args));
      ADD_FAILURE () << "No service to call " << method << " on";
      return false;
    }
  GError *error = nullptr;
  /* To the unique name: the control object stays reachable while the
   * well-known name is released. */
  GVariant *reply = g_dbus_connection_call_sync (
      halvix_test_service_get_connection (service_), halvix_test_service_get_unique_name (service_),
      kControlPath, kControlInterface, method, args, G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int> (kDefaultTimeout.count ()), nullptr,
      &error);
  if (reply == nullptr)
    {
      ADD_FAILURE () << "Control call " << method << " failed: " << error->message;
      g_error_free (error);
      return false;
    }
  g_variant_unref (reply);
  return true;
}

bool
ServiceProcess::emit (const std::string &path, const char *interface, const char *signal,
                      GVariant *args, guint count)
{
  // The "v" boxes the arguments, so one control method can carry a tuple of any type. The new
  // tuple takes over floating arguments, and control() consumes that tuple even when no service
  // runs.
  return control ("Emit", g_variant_new ("(ossvu)", path.c_str (), interface, signal, args, count));
}

bool
ServiceProcess::emit_counted (const std::string &path, const char *interface, const char *signal,
                              guint count)
{
  return control ("EmitCounted", g_variant_new ("(ossu)", path.c_str (), interface, signal, count));
}

bool
ServiceProcess::emit_pipes (const std::string &path, const char *signal,
                            const std::vector<std::string> &texts)
{
  GVariantBuilder builder;
  // Giving the array type up front lets an empty list of texts become a valid empty array.
  // g_variant_new() consumes the builder's contents, so it needs no clearing afterwards.
  g_variant_builder_init (&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string &text : texts)
    g_variant_builder_add (&builder, "s", text.c_str ());
  return control ("EmitPipes", g_variant_new ("(osas)", path.c_str (), signal, &builder));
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
ServiceProcess::flap (guint count)
{
  if (!running ())
    {
      ADD_FAILURE () << "No service to flap";
      return false;
    }
  // Lives on this stack frame and is written by the reply callback, so the function must not
  // return before done is set.
  struct Outcome {
    bool    done = false;
    GError *error = nullptr;
  } outcome;
  /* Bounded by the count: each change is two bus round trips. */
  const int bound = static_cast<int> (kDefaultTimeout.count ()) + 50 * static_cast<int> (count);
  // Asynchronous, unlike control(), so that the main context keeps dispatching while the service
  // flaps its name. GIO runs the callback in the context that was thread-default at this point,
  // the one iterated below. A count of 100 gives a bound of 20000 + 50 * 100 = 25000 ms.
  g_dbus_connection_call (
      halvix_test_service_get_connection (service_), halvix_test_service_get_unique_name (service_),
      kControlPath, kControlInterface, "Flap", g_variant_new ("(u)", count), G_VARIANT_TYPE_UNIT,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, bound, nullptr,
      [] (GObject *source, GAsyncResult *result, gpointer data) {
        auto *o = static_cast<Outcome *> (data);
        GVariant *reply =
            g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &o->error);
        if (reply != nullptr)
          g_variant_unref (reply);
        o->done = true;
      },
      &outcome);
  while (!outcome.done)  /* the call's own timeout ends it */
    g_main_context_iteration (g_main_context_get_thread_default (), TRUE);
  if (outcome.error != nullptr)
    {
      ADD_FAILURE () << "Control call Flap failed: " << outcome.error->message;
      g_error_free (outcome.error);
      return false;
    }
  return true;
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
  // The slots are plain C functions, so self() needs this pointer to find the recorder. It holds
  // the object's address, which is one reason the class cannot be copied.
  plugin_->user_data = this;
  plugin_->service_up = service_up;
  plugin_->service_down = service_down;
  plugin_->signal_received = signal_received;
}

RecordingPlugin::~RecordingPlugin ()
{
  // The plugin was created on the producer, so it goes first. This does nothing if the plugin was
  // already destroyed or forgotten.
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
  // The id itself is the key, stored in the pointer. Gives NULL for an id that is not in the
  // table; plugin_ must still be set.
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
  // Recorded before the hook runs, so a hook sees its own report: during the first one ups is
  // already 1 and the last entry of reports is "up". The hook is tested first because calling an
  // empty std::function throws.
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
  // Stored as text, so the record needs no reference to the variant; the hook still gets the
  // variant itself.
  me.signals.push_back ({id, print (parameters)});
  if (me.on_signal)
    me.on_signal (me, id, parameters);
}

bool
RecordingPlugin::wait_ups (int n)
{
  // The count is a running total, not a number of new reports. Comparing with >= matters because
  // several reports can arrive between two checks: wait_ups (2) still holds when ups has gone from
  // 1 to 3.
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
  // GObject keeps the address of object_ and writes NULL there when the object goes away. The old
  // registration must be removed before the field is reused, or the old object's end would clear
  // the pointer to the new one, or write into a WeakObject that no longer exists. If the old
  // object is already gone, the field is NULL and there is nothing to remove.
  if (object_ != nullptr)
    g_object_remove_weak_pointer (G_OBJECT (object_), &object_);
  object_ = object;
  // Takes no reference, so the object must be alive at this call and its lifetime is not extended.
  if (object_ != nullptr)
    g_object_add_weak_pointer (G_OBJECT (object_), &object_);
}

}  // namespace halvix::test
