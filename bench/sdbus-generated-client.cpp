/* The yardstick of the generated-code compile-time rows: the D-Bus side
 * of examples/bus-names-generated.cpp on sdbus-c++, on the proxy that
 * sdbus-c++-xml2cpp writes from the same examples/org.freedesktop.DBus.xml:
 * ListNames, the Features property and NameOwnerChanged.
 *
 *   halvix-bench-sdbus-generated-client
 *
 * Prints the names and features of the system bus, then the first
 * NameOwnerChanged signal it sees, and exits. Built next to the
 * benchmarks, only to be compiled and timed (scripts/bench.sh).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "org.freedesktop.DBus-sdbus-proxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class BusNames final : public sdbus::ProxyInterfaces<org::freedesktop::DBus_proxy> {
 public:
  explicit BusNames (sdbus::IConnection &connection)
      : ProxyInterfaces (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus"),
        connection_ (connection)
  {
    registerProxy ();
  }
  ~BusNames () { unregisterProxy (); }

 private:
  void onNameOwnerChanged (const std::string &name, const std::string &old_owner,
                           const std::string &new_owner) override
  {
    std::printf ("%s: \"%s\" -> \"%s\"\n", name.c_str (), old_owner.c_str (), new_owner.c_str ());
    connection_.leaveEventLoop ();
  }
  void onNameLost (const std::string &) override {}
  void onNameAcquired (const std::string &) override {}
  void onActivatableServicesChanged () override {}

  sdbus::IConnection &connection_;
};

}  // namespace

int
main ()
{
  auto connection = sdbus::createSystemBusConnection ();
  BusNames names (*connection);
  std::printf ("ListNames: %zu names on the bus\n", names.ListNames ().size ());
  std::string joined;
  for (const auto &feature : names.Features ())
    joined += (joined.empty () ? "" : ", ") + feature;
  std::printf ("Features: [%s]\n", joined.c_str ());
  connection->enterEventLoop ();
  return 0;
}
