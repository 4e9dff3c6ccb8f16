// expect: halvix: a handler parameter has no D-Bus type
#include <halvix.hpp>
void misuse (halvix::DbusPlugin<> &dbus);
void misuse (halvix::DbusPlugin<> &dbus)
{
  (void) dbus.on_signal (1, "Tick", [] (long long) {});
}
