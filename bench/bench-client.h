/* Client-side helpers of the D-Bus benchmarks: bounded waits on the
 * default main context and the control calls to the emitter service.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "bench-names.h"

#include <halvix-testkit.h>

#include <gio/gio.h>

#include <string>

namespace bench {

/* Iterates the default main context until done() holds or timeout_ms
 * passes (the kit's bounded wait); returns done(). */
template <typename Done>
bool
wait_until (Done done, int timeout_ms)
{
  const HalvixTestConditionFunc check = [] (gpointer data) -> gboolean {
    return (*static_cast<Done *> (data)) () ? TRUE : FALSE;
  };
  return halvix_test_wait_until (check, &done, nullptr, static_cast<guint> (timeout_ms),
                                 nullptr) != FALSE;
}

inline bool
wait_for (const bool *flag, int timeout_ms)
{
  return wait_until ([flag] { return *flag; }, timeout_ms);
}

/* The process's system bus connection (the private bus); borrowed. */
GDBusConnection *system_bus ();

/* A Peer.Ping to the bus at @path from the system bus connection: one
 * round trip, after which the connection's worker has delivered what came
 * before the answer. A monitor tells these apart by @path. */
void ping_bus (const char *path);

/* A synchronous call to the control object; aborts on failure. */
GVariant *control_call (const char *method, GVariant *parameters, const char *reply_type);

/* Makes the service own the watched name; returns the monotonic time of
 * the acquisition, in microseconds, as the service saw it. */
gint64 acquire_name ();
void   release_name ();

/* Tells the service to emit count Ticks on object index, then Done;
 * returns at once. */
void request_emit (guint32 count, guint32 index);
/* One Tick on each object 0..n_objects-1; returns once every Tick that
 * arrived has been dispatched. */
void emit_each (guint32 n_objects);

/* Object path of index i. */
std::string object_path (guint32 index);

/* The benchmarks' private bus and service, started by the first D-Bus
 * benchmark that runs (defined with the D-Bus benchmarks). */
void start_bus_once ();
void stop_bus ();

/* Counts the service's Done signals and keeps the last count. */
class DoneWatch {
 public:
  DoneWatch ();
  ~DoneWatch ();
  DoneWatch (const DoneWatch &) = delete;
  DoneWatch &operator= (const DoneWatch &) = delete;

  bool    done = false;
  guint32 count = 0;

 private:
  guint id_;
};

}  // namespace bench
