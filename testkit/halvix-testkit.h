/* halvix-testkit — testing a libhalvix plugin without the system bus and
 * without the real host.
 *
 * The kit gives a test, in a few calls:
 *  - a private dbus-daemon used as the system bus (#HalvixTestBus), with
 *    optional limits, policies and activatable services;
 *  - services in child processes on that bus: any program
 *    (#HalvixTestService), or a python-dbusmock mock, from one of its
 *    templates or empty, driven through the mock's control interface
 *    (#HalvixTestMock);
 *  - a recording host (#HalvixTestHost): the stand-in event producer of
 *    <evhost.h> with a copy of every event sent, scriptable refusals and the
 *    record of every call the plugin made;
 *  - bounded waits on the thread-default main context, and a log guard.
 *
 * Every child process the kit starts is killed when the test process ends,
 * however it ends. Python runs only in the mock's process: the plugin under
 * test and the test itself stay C (or C++).
 *
 * Conventions: everything runs in the test's thread, which is the thread
 * that drives the plugin. A wait iterates the thread-default main context
 * (g_main_context_ref_thread_default()) and never sleeps. A timeout of 0
 * means %HALVIX_TEST_DEFAULT_TIMEOUT_MS. Functions that can fail return
 * %FALSE (or %NULL) and set @error: %G_IO_ERROR_TIMED_OUT when a wait ran
 * out ("Timed out after N ms waiting for ..."), %G_IO_ERROR_FAILED for
 * anything else, with a message that says what failed. Passing %NULL
 * where an object is expected is a caller bug, reported with
 * g_return_val_if_fail().
 *
 * The C++ header <halvix-testkit.hpp> adds a GoogleTest fixture over this.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef HALVIX_TESTKIT_H
#define HALVIX_TESTKIT_H

#include <evhost.h>
#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

/* Bound of every wait given a timeout of 0; generous, so that a test passes
 * under valgrind too. */
#define HALVIX_TEST_DEFAULT_TIMEOUT_MS 20000

/* ---- Bounded waits -------------------------------------------------------- */

typedef gboolean (*HalvixTestConditionFunc) (gpointer user_data);

/* Iterates the thread-default main context until @done returns TRUE
 * (checked before each iteration). Fails with G_IO_ERROR_TIMED_OUT and
 * "Timed out after @timeout_ms ms waiting for @what" when the time runs out
 * first. The result is all it does: it fails no test, so with @error NULL
 * it is also the wait for what may not come. Sources attached to
 * g_main_context_default() (g_idle_add(), g_timeout_add()) run only when
 * that is the thread-default context, which it is not under the C++
 * fixture. */
gboolean halvix_test_wait_until         (HalvixTestConditionFunc  done,
                                         gpointer                 user_data,
                                         const char              *what,
                                         guint                    timeout_ms,
                                         GError                 **error);

/* Dispatches what the thread-default context has ready, without blocking.
 * After a synchronous call to a service (a mock's control call, for
 * instance), the signals the service sent before replying are queued
 * already, so this delivers all of them. */
void     halvix_test_drain_main_context (void);

/* ---- Temporary directories ------------------------------------------------- */

/* (transfer full) A fresh directory for the test, free with g_free() and
 * removed by the caller: halvix-testkit-PID-@purpose-XXXXXX in
 * g_get_tmp_dir(), PID being this process's. Every directory the kit
 * makes (a bus's, a mock's, the system-bus link's, a template's) is made
 * here, so a test killed before it could clean up leaves only directories
 * named after a process that is gone. The first call in a process removes
 * those of this user, with all they hold; the directories
 * of live processes, and other names, stay. Nothing is removed before that
 * first call. Pids are read in this process's pid namespace: processes in
 * different namespaces should not share one temporary directory (give each
 * a TMPDIR of its own). NULL, with @error set, when the directory could
 * not be made. @purpose: a short word, not empty, no '/'. */
char          *halvix_test_make_temp_dir           (const char *purpose,
                                                    GError    **error);

/* ---- Private system bus ---------------------------------------------------- */

typedef struct _HalvixTestBus HalvixTestBus;

/* A dbus-daemon of the test's own, on a unix socket in a fresh temporary
 * directory (made by halvix_test_make_temp_dir() at the first start or
 * add_service, removed by free). Its configuration allows everything, and
 * has a service directory for halvix_test_bus_add_service(). Not started. */
HalvixTestBus *halvix_test_bus_new                 (void);
/* Stops the daemon (SIGTERM) and removes the directory. NULL is ignored. */
void           halvix_test_bus_free                (HalvixTestBus *bus);

/* Configuration; read at each start. */
/* Use the configuration file @path (absolute) in place of the built-in
 * one. The limits, extra configuration and service directory still
 * apply. */
void           halvix_test_bus_set_config_file     (HalvixTestBus *bus,
                                                    const char    *path);
/* Appends the daemon's standard error (its log: refused match rules,
 * rejected messages, ...) to the file @path, made when missing; NULL
 * (default) leaves it on the test's standard error. */
void           halvix_test_bus_set_log_file        (HalvixTestBus *bus,
                                                    const char    *path);
/* The daemon's max_match_rules_per_connection; 0 (default) leaves the
 * daemon's own. */
void           halvix_test_bus_set_max_match_rules (HalvixTestBus *bus,
                                                    guint          max_rules);
/* Appends @xml (elements of <busconfig>, e.g. a <policy
 * context="mandatory"> with a <deny .../>) to the configuration. */
void           halvix_test_bus_add_config          (HalvixTestBus *bus,
                                                    const char    *xml);
/* Makes @name activatable: the bus starts @argv (a NULL-terminated
 * command line, argv[0] an absolute path) when someone calls the name
 * while nobody owns it. Works on a running bus too (it reloads its
 * configuration). The bus starts the service with DBUS_STARTER_ADDRESS
 * set; a service that connects to DBUS_SYSTEM_BUS_ADDRESS finds the bus
 * there as well. */
gboolean       halvix_test_bus_add_service         (HalvixTestBus      *bus,
                                                    const char         *name,
                                                    const char * const *argv,
                                                    GError            **error);

/* Starts the daemon (again on the same socket after a stop) and waits,
 * bounded, for it to print its address. TRUE at once when running. A
 * system bus started again stays the system bus (under its new address);
 * before, the thread-default main context is drained, which delivers the
 * closing of the old bus's connections. */
gboolean       halvix_test_bus_start               (HalvixTestBus *bus,
                                                    GError       **error);
/* Sends @signal (SIGTERM, or SIGKILL to simulate a crash) and reaps the
 * daemon. When the bus is this process's system bus, it first turns off
 * exit-on-close on GIO's shared connection (see
 * halvix_test_keep_process_on_bus_loss()), and returns once that
 * connection is closed; the kit then lets go of it, so that GIO makes a
 * new one once nobody else holds the closed one. Nothing when not
 * running. */
void           halvix_test_bus_stop                (HalvixTestBus *bus,
                                                    int            signal);
/* halvix_test_bus_stop (bus, SIGKILL): the bus dies under its clients. */
void           halvix_test_bus_kill                (HalvixTestBus *bus);
/* Stop with @signal, then start. */
gboolean       halvix_test_bus_restart             (HalvixTestBus *bus,
                                                    int            signal,
                                                    GError       **error);
gboolean       halvix_test_bus_is_running          (const HalvixTestBus *bus);
GPid           halvix_test_bus_get_pid             (const HalvixTestBus *bus);
/* "unix:path=...,guid=..." while running, else NULL. */
const char    *halvix_test_bus_get_address         (const HalvixTestBus *bus);
/* The bus's temporary directory (socket, configuration, services/); NULL
 * before the first start or add_service. */
const char    *halvix_test_bus_get_dir             (const HalvixTestBus *bus);
/* Makes this bus the process's system bus (and that of the children it
 * starts from now on). Until the first call, DBUS_SYSTEM_BUS_ADDRESS stays
 * as the process was given it (or unset). The first call sets it, once,
 * to a symbolic link of the kit's own; every call points the link at the
 * bus's socket, so the environment changes only that once (setenv() is
 * not thread-safe: make the first call before threads of your own read
 * the environment; the fixture does in its SetUp). The address given
 * before is not restored. GIO connects through the link when it makes its
 * shared system-bus connection: call it before the first g_bus_get(). */
void           halvix_test_bus_use_as_system_bus   (const HalvixTestBus *bus);

/* GIO raises SIGTERM in this process when the bus of its shared
 * system-bus connection goes away. This turns that off on the shared
 * connection (making it when there is none and the bus is reachable) and
 * keeps a reference to it, so that GIO does not make a new one with the
 * default back on. The reference is dropped once the connection closed
 * (at the stop of the system bus or at the next start of a bus). */
void           halvix_test_keep_process_on_bus_loss (void);

/* ---- Services in child processes ------------------------------------------- */

typedef struct _HalvixTestService HalvixTestService;

/* @argv (NULL-terminated, copied) run as a child process that is expected
 * to own @bus_name on the bus at @address (NULL: the one at
 * DBUS_SYSTEM_BUS_ADDRESS when started). The child gets
 * DBUS_SYSTEM_BUS_ADDRESS set to that bus and dies with the test process.
 * Not started. */
HalvixTestService *halvix_test_service_new      (const char         *address,
                                                 const char         *bus_name,
                                                 const char * const *argv);
/* Kills (SIGKILL) a service still running. NULL is ignored. */
void               halvix_test_service_free     (HalvixTestService *service);
/* Spawns the service and waits, bounded, until it owns its name; fails
 * early when the child exits first. Again after it ended: same command. */
gboolean           halvix_test_service_start    (HalvixTestService *service,
                                                 GError           **error);
/* Sends @signal, reaps the child and waits until its connection has left
 * the bus. Returns the wait status (see waitpid()), or -1 when it was not
 * running. */
int                halvix_test_service_kill     (HalvixTestService *service,
                                                 int                signal);
/* Waits, bounded, for the child to end by itself (after being asked to),
 * then reaps it and stores its wait status in @status (nullable). On
 * timeout it is killed and the result is FALSE. */
gboolean           halvix_test_service_wait_exit (HalvixTestService *service,
                                                  int               *status,
                                                  GError           **error);
gboolean           halvix_test_service_is_running (const HalvixTestService *service);
GPid               halvix_test_service_get_pid  (const HalvixTestService *service);
const char        *halvix_test_service_get_bus_name (const HalvixTestService *service);
/* The child's unique connection name while running, else NULL. */
const char        *halvix_test_service_get_unique_name (const HalvixTestService *service);
/* (transfer none) The connection the kit talks to the service on: GIO's
 * shared system-bus connection when the service's bus is the system bus
 * (so a reply comes after every signal the service sent before it), a
 * private one otherwise. NULL before the first start. */
GDBusConnection   *halvix_test_service_get_connection (const HalvixTestService *service);

/* ---- Mock services (python-dbusmock) --------------------------------------- */

typedef struct _HalvixTestMock HalvixTestMock;

/* The control interface of every mock object. */
#define HALVIX_TEST_MOCK_INTERFACE "org.freedesktop.DBus.Mock"

/* An empty mock owning @bus_name, with one object at @path whose main
 * interface is @interface (methods and properties are added later). */
HalvixTestMock *halvix_test_mock_new          (HalvixTestBus *bus,
                                               const char    *bus_name,
                                               const char    *path,
                                               const char    *interface);
/* A mock from the python-dbusmock template @template_name ("upower",
 * "logind", "polkitd", "timedated", ... or a path to a template file),
 * with @parameters_json (a JSON object, nullable) as the template's
 * parameters. Its name and main object are the template's. */
HalvixTestMock *halvix_test_mock_new_template (HalvixTestBus *bus,
                                               const char    *template_name,
                                               const char    *parameters_json);
void            halvix_test_mock_free         (HalvixTestMock *mock);

/* Starts the mock and waits, bounded, until it answers on its name. */
gboolean        halvix_test_mock_start        (HalvixTestMock *mock,
                                               GError        **error);
/* SIGKILL, then waits until the mock's connection has left the bus: its
 * clients see the name vanish. */
void            halvix_test_mock_kill         (HalvixTestMock *mock);
/* Kill, then start: a fresh mock in its initial state (objects, methods
 * and properties added by the test are gone). */
gboolean        halvix_test_mock_restart      (HalvixTestMock *mock,
                                               GError        **error);
gboolean        halvix_test_mock_is_running   (const HalvixTestMock *mock);
GPid            halvix_test_mock_get_pid      (const HalvixTestMock *mock);
/* The name the mock owns, and its main object's path and interface; NULL
 * for a template before the first start. */
const char     *halvix_test_mock_get_bus_name (const HalvixTestMock *mock);
const char     *halvix_test_mock_get_path     (const HalvixTestMock *mock);
const char     *halvix_test_mock_get_interface (const HalvixTestMock *mock);

/* Control calls. @path NULL means the main object. Each returns once the
 * mock has done it: signals it emitted are queued in this process by
 * then (see halvix_test_drain_main_context()). */

/* Any method of the control interface (including a template's own, such
 * as upower's AddDischargingBattery) on @path, with @args (a tuple or
 * NULL; floating is consumed). (transfer full) The reply, or NULL. */
GVariant       *halvix_test_mock_call         (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *method,
                                               GVariant       *args,
                                               GError        **error);
/* A new object at @path with @interface and @properties (a{sv}, nullable;
 * floating is consumed). */
gboolean        halvix_test_mock_add_object   (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *interface,
                                               GVariant       *properties,
                                               GError        **error);
/* A method @name of @interface on @path, taking @in_signature and
 * returning @out_signature. @code is the Python body run for each call;
 * a canned reply is "ret = 42" or "ret = ('a', 1)"; the arguments are
 * args[0], args[1], ...; raising an exception replies with an error. */
gboolean        halvix_test_mock_add_method   (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *interface,
                                               const char     *name,
                                               const char     *in_signature,
                                               const char     *out_signature,
                                               const char     *code,
                                               GError        **error);
/* Adds the property @name of @interface on @path with @value (floating
 * is consumed). Fails when it exists already. */
gboolean        halvix_test_mock_add_property (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *interface,
                                               const char     *name,
                                               GVariant       *value,
                                               GError        **error);
/* Changes existing properties (@properties: a{sv}; floating is consumed)
 * and emits PropertiesChanged for them. */
gboolean        halvix_test_mock_set_properties (HalvixTestMock *mock,
                                                 const char     *path,
                                                 const char     *interface,
                                                 GVariant       *properties,
                                                 GError        **error);
/* Emits the signal @name of @interface from @path with @args (a tuple,
 * NULL for none; floating is consumed). */
gboolean        halvix_test_mock_emit_signal  (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *interface,
                                               const char     *name,
                                               GVariant       *args,
                                               GError        **error);
/* How many times @method was called on @path since the start (or since
 * halvix_test_mock_call (mock, path, "ClearCalls", NULL, ...)); -1 with
 * @error set when the mock could not be asked or its answer was not a list. */
int             halvix_test_mock_count_calls  (HalvixTestMock *mock,
                                               const char     *path,
                                               const char     *method,
                                               GError        **error);

/* ---- Recording host --------------------------------------------------------- */

typedef struct _HalvixTestHost HalvixTestHost;

/* An evhost producer, with its call record on, and a sink that copies
 * each sent event: its handle, the name its handle was declared with, and
 * its pairs as strings (the stand-in's convention: both members of a pair
 * are NUL-terminated strings or NULL). The copies outlive the plugin's
 * strings, so a test reads them after the fact. */
HalvixTestHost *halvix_test_host_new             (void);
void            halvix_test_host_free            (HalvixTestHost *host);

/* (transfer none) The producer itself, for <evhost.h>: its call record
 * (evhost_producer_n_calls(), evhost_producer_call(): every declaration,
 * withdrawal, preparation, value, send and free, in order, with what each
 * returned), evhost_producer_is_declared() and evhost_script(). */
EvhostProducer *halvix_test_host_get_producer    (HalvixTestHost *host);
/* What a plugin's init takes as @producer_ref: a pointer to where the host
 * keeps its producer. Valid while the host lives. */
gconstpointer   halvix_test_host_get_producer_ref (HalvixTestHost *host);

/* Sent events, in the order of sending. @index is below n_events. */
guint           halvix_test_host_n_events        (const HalvixTestHost *host);
int             halvix_test_host_event_handle    (const HalvixTestHost *host,
                                                  guint                 index);
/* The declared name (decl_arg1) of the event's handle when it was sent,
 * or NULL. */
const char     *halvix_test_host_event_name      (const HalvixTestHost *host,
                                                  guint                 index);
guint           halvix_test_host_event_n_pairs   (const HalvixTestHost *host,
                                                  guint                 index);
/* The pair @pair (below n_pairs) of event @index; either member may be
 * NULL. */
void            halvix_test_host_event_pair      (const HalvixTestHost *host,
                                                  guint                 index,
                                                  guint                 pair,
                                                  const char          **first,
                                                  const char          **second);
/* The second member of the first pair whose first member is @key; NULL
 * when there is none (or when it is NULL). */
const char     *halvix_test_host_event_value     (const HalvixTestHost *host,
                                                  guint                 index,
                                                  const char           *key);
/* {"event":NAME,"handle":N,"values":{...}} as evhost_event_to_json()
 * printed it at the time of sending. */
const char     *halvix_test_host_event_json      (const HalvixTestHost *host,
                                                  guint                 index);
/* Forgets the copied events (not the call record). */
void            halvix_test_host_clear_events    (HalvixTestHost *host);

/* Whether @handle is declared and not withdrawn. */
gboolean        halvix_test_host_is_declared     (const HalvixTestHost *host,
                                                  int                   handle);
/* Number of declarations accepted and of withdrawals made, from the call
 * record. */
guint           halvix_test_host_n_declarations  (const HalvixTestHost *host);
guint           halvix_test_host_n_withdrawals   (const HalvixTestHost *host);

/* Scripted refusals: each applies to the next such call only, in the
 * order queued. */
/* The next declaration is refused (the host returns handle 0). */
void            halvix_test_host_refuse_next_declaration (HalvixTestHost *host);
/* The next send fails and stores a @domain/@code error with @message,
 * and the event is not recorded. */
void            halvix_test_host_fail_next_send  (HalvixTestHost *host,
                                                  GQuark          domain,
                                                  int             code,
                                                  const char     *message);

/* Waits until at least @n events were sent in total (since the last
 * clear_events). */
gboolean        halvix_test_host_wait_for_events (HalvixTestHost *host,
                                                  guint           n,
                                                  guint           timeout_ms,
                                                  GError        **error);

/* ---- Logs ---------------------------------------------------------------- */

typedef void (*HalvixTestReportFunc) (const char *message, gpointer user_data);

/* Installs, for the whole process, a log writer that reports every message
 * at G_LOG_LEVEL_WARNING or more severe that no handler took (a
 * #HalvixTestLogCapture takes its domain's) as "Unexpected log message in
 * DOMAIN: MESSAGE" to @report, then writes it as usual. @report NULL
 * marks the current GLib test failed (g_test_fail()). A later call
 * replaces the report function. */
void halvix_test_log_guard_install (HalvixTestReportFunc report,
                                    gpointer             user_data);

typedef struct _HalvixTestLogCapture HalvixTestLogCapture;

/* Takes the messages of @domain (NULL: the default domain) at @levels
 * until freed. */
HalvixTestLogCapture *halvix_test_log_capture_new     (const char     *domain,
                                                       GLogLevelFlags  levels);
void                  halvix_test_log_capture_free    (HalvixTestLogCapture *capture);
guint                 halvix_test_log_capture_n_messages (const HalvixTestLogCapture *capture);
/* Message @index (below n_messages), in arrival order. */
const char           *halvix_test_log_capture_message (const HalvixTestLogCapture *capture,
                                                       guint                       index);
void                  halvix_test_log_capture_clear   (HalvixTestLogCapture *capture);

G_END_DECLS

/* The ObjectManager mock: objects that come and go on demand. */
#include <halvix-testkit-objects.h>

#endif /* HALVIX_TESTKIT_H */
