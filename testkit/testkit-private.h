/* What the parts of halvix-testkit share: small owners, the records of the
 * bus and the mock (read by more than one file), and the helpers one part
 * offers the others. Not installed; nothing here is exported (the version
 * script keeps only halvix_test_*).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#ifndef HALVIX_TESTKIT_PRIVATE_H
#define HALVIX_TESTKIT_PRIVATE_H

#include "halvix-testkit.h"

#include <memory>
#include <string>

/* ---- Records shared across files ------------------------------------------- */

struct _HalvixTestBus {
  std::string config_file;  /* empty: the built-in configuration */
  guint       max_match_rules = 0;
  std::string extra_config;
  std::string log_file;     /* empty: the test's standard error */
  std::string dir;
  std::string address;
  GPid        pid = 0;
};

struct _HalvixTestMock {
  HalvixTestBus     *bus = nullptr;
  std::string        template_name; /* empty: an empty mock */
  std::string        parameters;
  std::string        bus_name;
  std::string        path;
  std::string        interface;
  std::string        log_dir;
  HalvixTestService *service = nullptr; /* made at the first start */
};

namespace halvix::testkit {

/* ---- Small owners ---------------------------------------------------------- */

struct GFreeDeleter {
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
inline VariantPtr
take_variant (GVariant *v)
{
  return VariantPtr (v != nullptr ? g_variant_ref_sink (v) : nullptr);
}

/* Empty stands for NULL in the records. */
inline const char *
or_null (const std::string &text)
{
  return text.empty () ? nullptr : text.c_str ();
}

/* ---- Bounded waits (waits.cpp) --------------------------------------------- */

/* A timeout of 0 means the default. */
inline guint
bound (guint timeout_ms)
{
  return timeout_ms != 0 ? timeout_ms : HALVIX_TEST_DEFAULT_TIMEOUT_MS;
}

/* The monotonic time, in µs, at which @timeout_ms (bounded) runs out. */
gint64 deadline_after (guint timeout_ms);

/* ---- Child processes (process.cpp) ----------------------------------------- */

/* Spawns @argv, not reaped by GLib, dying with the test process, with
 * DBUS_SYSTEM_BUS_ADDRESS set to @system_bus_address (nullable) and a
 * pipe on its standard output in *@stdout_fd. @stderr_path (nullable): a
 * file the child's standard error is appended to. On failure *pid is 0
 * and @error says "Could not start ARGV0: ...". */
bool spawn_child (const char *const *argv, const char *system_bus_address,
                  const char *stderr_path, GPid *pid, int *stdout_fd, GError **error);
/* As spawn_child(), with the child's standard error on @stderr_fd (not
 * taken; -1: the test's own). */
bool spawn_child_fd (const char *const *argv, const char *system_bus_address, int stderr_fd,
                     GPid *pid, int *stdout_fd, GError **error);

/* ---- The daemon's log (daemon-log.cpp) ------------------------------------- */

/* A pipe's write end for the daemon's standard error (the caller closes
 * it once the daemon has it), relayed to the test's standard error by a
 * thread of its own, without the line on the file-descriptor limit that a
 * daemon run as root in a container prints at every start. -1, with
 * @error set, when it could not be made. */
int daemon_stderr (GError **error);
/* Reads one line from @fd, waiting at most until @deadline. */
bool read_line (int fd, gint64 deadline, std::string *line);
/* Waits until the other end of @fd is closed (the child has gone). */
bool wait_for_eof (int fd, gint64 deadline);
/* Waits for @pid to end; returns its wait status. */
int  reap_child (GPid pid);

/* ---- Connections and the name watch (name-watch.cpp) ----------------------- */

/* A connection of its own to the bus at @address. */
GDBusConnection *private_connection (const char *address, GError **error);
/* Waits, in a context of its own, until @name is owned (@want_owner) or
 * free; @hangup_fd, when not -1, ends the wait early when the child
 * closes it (dies). */
bool wait_for_name (GDBusConnection *connection, const char *name, bool want_owner,
                    int hangup_fd, std::string *owner, GError **error);

/* ---- The private bus (bus-config.cpp, system-bus.cpp) ---------------------- */

std::string socket_path (const HalvixTestBus *bus);
/* Writes the daemon's configuration for @bus to @path. */
bool write_config (const HalvixTestBus *bus, const std::string &path, GError **error);
/* Writes the activation file of @name, run as @argv, to the bus's service
 * directory. */
bool write_service_file (const HalvixTestBus *bus, const char *name, const char *const *argv,
                         GError **error);

/* Whether the system-bus link points at this bus's socket. */
bool is_system_bus (const HalvixTestBus *bus);
/* Whether @address is the system bus's: DBUS_SYSTEM_BUS_ADDRESS itself, or
 * the address of the bus the link points at. */
bool is_system_bus_address (const char *address);
/* Drops the kept system-bus connection when it is closed already. */
void forget_closed_connection ();
/* After the system bus stopped: waits until GIO has seen the kept
 * connection close, then lets go of it. */
void let_go_of_lost_connection ();

/* ---- Services (services.cpp) ----------------------------------------------- */

/* A service on @bus's address at start when @bus is not NULL, else on
 * @address (nullable: the system bus's at start). */
HalvixTestService *service_new (const char *address, HalvixTestBus *bus, const char *bus_name,
                                const char *const *argv);

/* ---- Mock replies (mock-replies.cpp) --------------------------------------- */

/* The number of calls in a mock's reply to GetMethodCalls (an array in a
 * tuple); -1 with @error set for a reply of another shape. Borrows @reply. */
int count_method_calls (GVariant *reply, GError **error);

}  // namespace halvix::testkit

#endif /* HALVIX_TESTKIT_PRIVATE_H */
