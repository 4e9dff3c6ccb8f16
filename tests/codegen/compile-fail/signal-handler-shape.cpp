// A signal handler of other D-Bus types does not compile.
// expect: halvix: the handler of signal Overheated takes (ds)
#include "org.example.Thermostat.hpp"

void use (halvix::DbusCore &plugin);

void
use (halvix::DbusCore &plugin)
{
  const org::example::thermostat::Proxy thermostat (plugin, 1);
  (void) thermostat.on_overheated ([] (std::int32_t, const char *) {});
}
