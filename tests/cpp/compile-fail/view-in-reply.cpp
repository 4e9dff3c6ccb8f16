// expect: halvix: a reply or a read value outlives the call
#include <halvix.hpp>
void misuse (halvix::DbusPlugin<> &dbus);
void misuse (halvix::DbusPlugin<> &dbus)
{
  (void) dbus.call_sync<const char *> (1, "Name");
}
