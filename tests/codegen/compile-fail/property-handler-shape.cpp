// A property handler of another type does not compile.
// expect: halvix: the handler of property Target takes one double
#include "org.example.Thermostat.hpp"

void use (halvix::DbusCore &plugin);

void
use (halvix::DbusCore &plugin)
{
  const org::example::thermostat::Proxy thermostat (plugin, 1);
  (void) thermostat.on_target_changed ([] (std::int32_t) {});
}
