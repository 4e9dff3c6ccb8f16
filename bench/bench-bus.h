/* A private dbus-daemon and the emitter service, for the benchmarks only.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <glib.h>

#include <string>

namespace bench {

/* A child process whose first line on standard output says it is ready. */
class Child {
 public:
  Child () = default;
  ~Child () { stop (); }
  Child (const Child &) = delete;
  Child &operator= (const Child &) = delete;

  /* Starts argv and reads its first output line into *line, waiting at
   * most timeout_ms. Standard error goes to stderr_path when given. */
  bool start (const char *const *argv, const char *stderr_path, std::string *line,
              int timeout_ms);
  /* SIGTERM, then waits for the exit. */
  void stop ();

 private:
  GPid pid_ = 0;
};

/* A dbus-daemon on its own socket with the given configuration file. */
class PrivateBus {
 public:
  bool start (const char *config_file);
  const std::string &address () const { return address_; }
  void stop () { daemon_.stop (); }

 private:
  Child       daemon_;
  std::string address_;
};

/* The halvix-bench-service process, connected to a bus. */
class EmitterService {
 public:
  bool start (const std::string &address);
  void stop () { service_.stop (); }

 private:
  Child service_;
};

/* Starts a bus with config_file, points the system bus address of this
 * process at it and starts the service on it. Aborts with a message when
 * either does not come up. */
void start_bus_and_service (PrivateBus &bus, EmitterService &service, const char *config_file);

}  // namespace bench
