/* The compile-time yardstick: a minimal sdbus-c++ client that does what
 * examples/bus-names.cpp does at its smallest, one method call and one
 * signal handler, against the bus daemon.
 *
 *   halvix-bench-sdbus-client
 *
 * Prints the number of names on the system bus, then the first
 * NameOwnerChanged signal it sees, and exits. Built next to the
 * benchmarks, only to be compiled and timed (scripts/bench.sh).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <string>
#include <vector>

int
main ()
{
  const char *const bus = "org.freedesktop.DBus";
  auto connection = sdbus::createSystemBusConnection ();
  auto proxy = sdbus::createProxy (*connection, bus, "/org/freedesktop/DBus");

  proxy->uponSignal ("NameOwnerChanged")
      .onInterface (bus)
      .call ([&] (const std::string &name, const std::string &old_owner,
                  const std::string &new_owner) {
        std::printf ("%s: \"%s\" -> \"%s\"\n", name.c_str (), old_owner.c_str (),
                     new_owner.c_str ());
        connection->leaveEventLoop ();
      });
  proxy->finishRegistration ();

  std::vector<std::string> names;
  proxy->callMethod ("ListNames").onInterface (bus).storeResultsTo (names);
  std::printf ("ListNames: %zu names on the bus\n", names.size ());

  connection->enterEventLoop ();
  return 0;
}
