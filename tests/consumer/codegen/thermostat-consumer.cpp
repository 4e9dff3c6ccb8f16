// A plugin's code on a header that halvix-codegen wrote at build time,
// built against the installed library by Meson and by CMake (check.sh's
// codegen section); it runs without a bus: routes are accepted, and a call
// without a registered path is refused with the layer's error.
//
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "org.example.Thermostat.hpp"

#include <evhost.h>

#include <cstdio>
#include <cstring>

namespace thermostat = org::example::thermostat;

int
main ()
{
  EvhostProducer *producer = evhost_producer_new ();
  int failures = 0;
  {
    halvix::DbusPlugin<> plugin (&producer);
    const thermostat::Proxy proxy (plugin, 1);
    int overheated = 0;
    if (!proxy.on_overheated ([&overheated] (double, const char *) { overheated++; }))
      failures++;
    if (std::strcmp (thermostat::interface_name, "org.example.Thermostat") != 0)
      failures++;
    auto limits = proxy.call_get_limits_sync ();
    if (limits || !limits.error ().matches (G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
      failures++;
  }
  evhost_producer_free (producer);
  if (failures != 0)
    std::fprintf (stderr, "thermostat consumer: %d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
