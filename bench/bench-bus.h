/* The benchmarks' private bus and emitter service, on the test kit: a
 * dbus-daemon with a configuration file of bench/, used as this process's
 * system bus, and halvix-bench-service in a child process on it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix-testkit.h>

namespace bench {

class BenchBus {
 public:
  /* Starts the bus with config_file, points the system bus address of
   * this process at it and starts the service on it. Exits with the kit's
   * message when either does not come up. The daemon's log goes to the
   * file HALVIX_BENCH_BUS_LOG names, else nowhere. */
  explicit BenchBus (const char *config_file);
  /* Stops the service (SIGTERM), then the bus. */
  ~BenchBus ();
  BenchBus (const BenchBus &) = delete;
  BenchBus &operator= (const BenchBus &) = delete;

  const char *address () const { return halvix_test_bus_get_address (bus_); }

 private:
  HalvixTestBus     *bus_;
  HalvixTestService *service_ = nullptr;
};

}  // namespace bench
