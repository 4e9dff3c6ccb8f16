// A misspelt method name does not compile.
// expect: no member named
#include "org.example.Thermostat.hpp"

void use (halvix::DbusCore &plugin);

void
use (halvix::DbusCore &plugin)
{
  const org::example::thermostat::Proxy thermostat (plugin, 1);
  (void) thermostat.call_set_targt_sync (21.0);
}
