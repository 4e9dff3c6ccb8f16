/* The benchmarks' private bus and emitter service, on the test kit.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-bus.h"

#include "bench-names.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef HALVIX_BENCH_SERVICE
#error "HALVIX_BENCH_SERVICE: path of halvix-bench-service, set by the build"
#endif

namespace bench {

namespace {

[[noreturn]] void
fail (const char *what, GError *error)
{
  std::fprintf (stderr, "%s did not come up: %s\n", what, error->message);
  g_error_free (error);
  std::exit (1);
}

}  // namespace

BenchBus::BenchBus (const char *config_file) : bus_ (halvix_test_bus_new ())
{
  const char *log = g_getenv ("HALVIX_BENCH_BUS_LOG");
  halvix_test_bus_set_config_file (bus_, config_file);
  halvix_test_bus_set_log_file (bus_, log != nullptr ? log : "/dev/null");
  GError *error = nullptr;
  if (!halvix_test_bus_start (bus_, &error))
    fail ("The bus", error);
  /* The library watches the system bus; this process's system bus is the
   * private one from here on. */
  halvix_test_bus_use_as_system_bus (bus_);

  /* Ready once it owns the control name. */
  const char *argv[] = { HALVIX_BENCH_SERVICE, address (), nullptr };
  service_ = halvix_test_service_new (nullptr, kControlName, argv);
  if (!halvix_test_service_start (service_, &error))
    {
      halvix_test_service_free (service_);
      halvix_test_bus_free (bus_);
      fail ("The emitter service", error);
    }
}

BenchBus::~BenchBus ()
{
  halvix_test_service_kill (service_, SIGTERM);
  halvix_test_service_free (service_);
  halvix_test_bus_free (bus_);
}

}  // namespace bench
