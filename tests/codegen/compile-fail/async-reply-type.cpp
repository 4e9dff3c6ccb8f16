// An asynchronous handler of another reply type does not compile.
// expect: halvix: the handler of SetTarget takes a halvix::Result<bool>
#include "org.example.Thermostat.hpp"

void use (halvix::DbusCore &plugin);

void
use (halvix::DbusCore &plugin)
{
  const org::example::thermostat::Proxy thermostat (plugin, 1);
  (void) thermostat.call_set_target_async (21.0, [] (halvix::Result<std::int32_t>) {});
}
