/* D-Bus test harness: a private bus, the test service in its own process,
 * bounded waits on the main context, log capture, and a recording
 * HalvixPluginDbus. Shared by the D-Bus tests and the reliability
 * helpers (meson: dbus_harness_dep, test_service_exe).
 *
 * The bus, the child processes, the waits and the log guard are the test
 * kit's (testkit/halvix-testkit.h); this adds the project's own test
 * service and GoogleTest failures on top.
 *
 * Everything here runs in the thread that drives the plugin. Failures of
 * the harness itself are recorded as GoogleTest failures (ADD_FAILURE) and
 * reported through the bool results, so callers write
 * ASSERT_TRUE (wait_until (...)).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix.h>
#include <evhost.h>
#include <halvix-testkit.h>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvix::test {

/* ---- What the test service offers --------------------------------------- */

/* Method interface of every object: Echo(s, i) -> (s, i, o) replies with
 * its arguments and the object's path; Fail(s) replies with the D-Bus error
 * kErrorName and the given message; Nothing() -> (); Slow(u milliseconds)
 * -> () replies after that long; ReadFd(h) -> (s) reads the descriptor
 * sent to its end, OpenPipe(s text) -> (h) sends the read end of a pipe
 * holding the text, OddHandles(ai numbers, u carried) -> (ah) replies with
 * the numbers as handles and that many descriptors, EchoFds(a(sh)) ->
 * (a(sh)) replies with its arguments and the descriptors that came; signals Changed(s, s)
 * and Tick(u); read-only properties Name (s, last path element) and Calls
 * (u, method calls this object answered). SIGUSR1 to the service makes it
 * emit Tick on object 0 at once, with no message to it first. */
inline constexpr char kMethodInterface[] = "org.halvix.Test.Methods";
/* A second interface on every object, with a Changed(s, s) signal. */
inline constexpr char kOtherInterface[] = "org.halvix.Test.Other";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kErrorName[] = "org.halvix.Test.Error.Failed";
/* Control interface at kControlPath, see ServiceProcess. */
inline constexpr char kControlInterface[] = "org.halvix.Test.Control";
inline constexpr char kControlPath[] = "/org/halvix/Test";

/* Path of the service's object @index: "/org/halvix/Test/Object<index>". */
std::string object_path (unsigned index);

/* A well-known name not used before in this process. */
std::string unique_bus_name (const char *stem = "org.halvix.Test.Service");

/* Bus configurations in the tests folder. */
inline constexpr char kBusConfig[] = "bus.conf";                   /* allows all */
inline constexpr char kDenyStartBusConfig[] = "bus-deny-start.conf"; /* denies StartServiceByName */
/* The path of a configuration in the tests folder; an absolute path is
 * returned as it is. */
std::string bus_config_path (const char *config_name);

/* Default bound of every wait; generous for valgrind. */
inline constexpr std::chrono::milliseconds kDefaultTimeout{20000};

/* ---- Private bus ---------------------------------------------------------- */

/* A dbus-daemon of our own, listening on a unix socket in a fresh temporary
 * directory. The daemon is stopped and the directory removed on
 * destruction. @config_name is a configuration in the tests folder or an
 * absolute path. */
class PrivateBus {
 public:
  explicit PrivateBus (std::string config_name = kBusConfig);
  ~PrivateBus ();
  PrivateBus (const PrivateBus &) = delete;
  PrivateBus &operator= (const PrivateBus &) = delete;

  /* Starts the daemon (again on the same socket path after a stop) and
   * waits, bounded, for it to print its address. */
  bool start ();
  /* Sends @signal (SIGTERM, SIGKILL, ...) and reaps the daemon. When it is
   * the system bus, keep_process_on_bus_loss() runs first. */
  void stop (int signal = SIGTERM);
  bool restart (int signal = SIGTERM) { stop (signal); return start (); }

  bool running () const;
  pid_t pid () const;
  /* The address the daemon printed, e.g. "unix:path=/tmp/...,guid=...". */
  const std::string &address () const { return address_; }
  /* Makes this bus the system bus (halvix_test_bus_use_as_system_bus()).
   * GIO connects when it makes the shared system-bus connection, so call
   * it before the first use. A restart keeps it so. */
  void use_as_system_bus () const;
  HalvixTestBus *get () const { return bus_; }

 private:
  HalvixTestBus *bus_;
  std::string    address_;
};

/* GIO's shared system-bus connection raises SIGTERM in this process when
 * the bus goes away. This clears exit-on-close on it (making the shared
 * connection if there is none and the bus is reachable). Call it before
 * stopping or killing the bus. */
void keep_process_on_bus_loss ();

/* One private bus per test binary, exported as the system bus before any
 * test runs, stopped after the last. Also installs the log guard. Register
 * it once per binary:
 *   HALVIX_TEST_SYSTEM_BUS (halvix::test::kBusConfig);                     */
class SystemBusEnvironment : public ::testing::Environment {
 public:
  explicit SystemBusEnvironment (const char *config_name);
  void SetUp () override;
  void TearDown () override;
  PrivateBus &bus () { return bus_; }

 private:
  PrivateBus bus_;
};
/* The environment's bus; valid while the tests run. */
PrivateBus &system_bus ();

/* A connection of its own to that bus, another unique name: a sender that
 * does not own the watched name. The caller unrefs it; NULL, with @error
 * set, when the bus refused. */
GDBusConnection *stranger_connection (GError **error);

#define HALVIX_TEST_SYSTEM_BUS(config_name)                                    \
  static ::testing::Environment *const halvix_test_system_bus_env_ =           \
      ::testing::AddGlobalTestEnvironment (                                    \
          new ::halvix::test::SystemBusEnvironment (config_name))

/* ---- Main context --------------------------------------------------------- */

/* Iterates the thread-default main context until @done holds. Fails the
 * test (and returns false) when @timeout passes first. Never sleeps. */
bool wait_until (const std::function<bool ()> &done, const char *what,
                 std::chrono::milliseconds timeout = kDefaultTimeout);

/* Dispatches everything the thread-default context has ready, without
 * blocking. After a synchronous call to the service on the shared system
 * connection (ServiceProcess control calls), the signals the service sent
 * before its reply are already queued, so this delivers all of them. */
void drain_main_context ();

/* ---- Descriptors ---------------------------------------------------------- */

/* Everything @fd gives until its end; the descriptor stays open. */
std::string read_all (int fd);
/* How many descriptors the process has open. */
int open_descriptors ();
/* GIO may drop its last reference to a reply, and close the descriptors
 * that came with it, in its worker thread a moment after the caller got
 * the reply: the count settles at or below @before (a previous test's may
 * close meanwhile), or the wait fails with it. Nothing wakes the main
 * context for that, so a timer does. */
::testing::AssertionResult descriptors_back_to (int before);

/* Pushes a fresh thread-default main context for its lifetime; on
 * destruction drains it, pops it and releases it. */
class MainContextScope {
 public:
  MainContextScope ();
  ~MainContextScope ();
  MainContextScope (const MainContextScope &) = delete;
  MainContextScope &operator= (const MainContextScope &) = delete;
  GMainContext *get () const { return context_; }

 private:
  GMainContext *context_;
};

/* ---- Logs ----------------------------------------------------------------- */

/* Process-wide writer that fails the current test on every message at
 * G_LOG_LEVEL_WARNING or more severe that no LogCapture took. Installed by
 * SystemBusEnvironment; safe to call more than once. (G_DEBUG=fatal-
 * criticals still aborts on criticals after the failure is recorded.) */
void install_log_guard ();

/* Captures the messages of one log domain (NULL: the default domain) at
 * the given levels for its lifetime, with its own handler. */
class LogCapture {
 public:
  explicit LogCapture (const char *domain = nullptr,
                       GLogLevelFlags levels = G_LOG_LEVEL_WARNING);
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  /* Messages in arrival order. */
  const std::vector<std::string> &messages () const;
  void clear ();

 private:
  HalvixTestLogCapture             *capture_;
  mutable std::vector<std::string> messages_;
};

/* ---- The test service ----------------------------------------------------- */

/* halvix-test-service in a child process, on a bus given by its address.
 * Control calls go over GIO's shared system-bus connection when the
 * address is the system bus's (so replies are ordered after the signals
 * the service sent before them), else over a private connection. */
class ServiceProcess {
 public:
  struct Options {
    std::string bus_name;          /* empty: unique_bus_name () */
    unsigned    n_objects = 3;     /* objects at object_path (0 .. n-1) */
    std::string address;           /* empty: system_bus ().address () */
  };

  ServiceProcess ();
  explicit ServiceProcess (Options options);
  /* Kills (SIGKILL) and reaps a service still running. */
  ~ServiceProcess ();
  ServiceProcess (const ServiceProcess &) = delete;
  ServiceProcess &operator= (const ServiceProcess &) = delete;

  /* Spawns the service and waits, bounded, until it owns its name. May be
   * called again after the process ended (same name, same options). */
  bool start ();
  /* Sends @signal and reaps the process. After SIGTERM or SIGINT the
   * service must exit with status 0, or the test fails (a sanitizer's
   * report in the service makes its status non-zero). */
  void kill (int signal = SIGKILL);
  /* Asks the service to exit and reaps it; fails the test unless it exits
   * with status 0. */
  bool exit ();
  bool running () const;
  pid_t pid () const;
  const std::string &bus_name () const { return options_.bus_name; }

  /* Emits @signal on @path and @interface @count times, back to back, with
   * @args (a tuple; floating is consumed) each time. Returns once all are
   * sent. */
  bool emit (const std::string &path, const char *interface, const char *signal,
             GVariant *args, guint count = 1);
  /* As emit(), with args (u index) for index 0 .. count-1. */
  bool emit_counted (const std::string &path, const char *interface, const char *signal,
                     guint count);
  /* Signal @signal (ah) of the method interface from @path, one pipe
   * holding each of @texts (EmitPipes). */
  bool emit_pipes (const std::string &path, const char *signal,
                   const std::vector<std::string> &texts);
  /* Releases the name, or asks for it again; each returns once the bus has
   * answered the service. */
  bool release_name ();
  bool acquire_name ();
  /* Gives the name up, then takes and releases it @count times back to
   * back; returns once the last release is answered, with the name
   * released. The thread-default main context runs meanwhile, so a plugin
   * in it sees the owner change while it handles the previous change. */
  bool flap (guint count);
  /* A round trip to the service. */
  bool ping ();

 private:
  bool control (const char *method, GVariant *args);

  Options            options_;
  HalvixTestService *service_;
};

/* ---- A recording D-Bus plugin --------------------------------------------- */

/* A HalvixPluginDbus from halvix_plugin_dbus_new() on an evhost producer
 * (recording on), whose service_up, service_down and signal_received slots
 * record what they see and then run the optional hooks. The plugin's
 * user_data points back at this object. */
class RecordingPlugin {
 public:
  struct Signal {
    int         id;
    std::string parameters; /* g_variant_print (parameters, TRUE) */
  };

  RecordingPlugin ();
  /* Destroys the plugin unless release() or destroy() already did. */
  ~RecordingPlugin ();
  RecordingPlugin (const RecordingPlugin &) = delete;
  RecordingPlugin &operator= (const RecordingPlugin &) = delete;

  HalvixPluginDbus *get () const { return plugin_; }
  HalvixPlugin     *base () const { return &plugin_->parent; }
  EvhostProducer   *producer () const { return producer_; }
  HalvixPluginDbus *operator-> () const { return plugin_; }

  /* halvix_plugin_dbus_setup_connection for a service object. */
  gboolean add (int id, const std::string &bus_name, const std::string &path,
                const char *interface = kMethodInterface,
                const char *property_interface = kPropertiesInterface);
  HalvixPluginDbusConnection *record (int id) const;

  /* Destroys the plugin now (halvix_plugin_dbus_destroy). */
  void destroy ();
  /* Forget the plugin without destroying it: someone else did. */
  void forget () { plugin_ = nullptr; }

  int  ups = 0;
  int  downs = 0;
  /* "up", "down", in order. */
  std::vector<std::string> reports;
  std::vector<Signal>      signals;

  std::function<void (RecordingPlugin &)>                 on_up;
  std::function<void (RecordingPlugin &)>                 on_down;
  std::function<void (RecordingPlugin &, int, GVariant *)> on_signal;

  /* Bounded waits for the n-th report / signal in total. */
  bool wait_ups (int n);
  bool wait_downs (int n);
  bool wait_signals (std::size_t n);

 private:
  static RecordingPlugin &self (HalvixPluginDbus *plugin);
  static void service_up (HalvixPluginDbus *plugin);
  static void service_down (HalvixPluginDbus *plugin);
  static void signal_received (HalvixPluginDbus *plugin, int id, GVariant *parameters);

  EvhostProducer   *producer_;
  HalvixPluginDbus *plugin_;
};

/* A weak pointer on a GObject, cleared when it is finalized. */
class WeakObject {
 public:
  explicit WeakObject (gpointer object = nullptr) { reset (object); }
  ~WeakObject () { reset (nullptr); }
  WeakObject (const WeakObject &) = delete;
  WeakObject &operator= (const WeakObject &) = delete;
  void reset (gpointer object);
  bool alive () const { return object_ != nullptr; }

 private:
  gpointer object_ = nullptr;
};

/* ---- Small owners --------------------------------------------------------- */

struct VariantUnref {
  void operator() (GVariant *v) const { g_variant_unref (v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator() (GError *e) const { g_error_free (e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

/* g_variant_print (v, TRUE) as a std::string; "NULL" for NULL. */
std::string print (GVariant *v);

/* The arguments of a PropertiesChanged signal (floating), from GVariant
 * text: properties_changed (kMethodInterface, "{'Name': <'x'>}"). */
GVariant *properties_changed (const char *interface, const char *changes,
                              const char *invalidated = "[]");

}  // namespace halvix::test
