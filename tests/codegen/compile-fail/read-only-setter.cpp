// A read-only property has no setter.
// expect: no member named
#include "org.example.Thermostat.hpp"

void use (halvix::DbusCore &plugin);

void
use (halvix::DbusCore &plugin)
{
  const org::example::thermostat::Proxy thermostat (plugin, 1);
  (void) thermostat.set_sensors ({});
}
