// expect: halvix: a handler needs fixed parameter types
#include <halvix.hpp>
void misuse (halvix::DbusPlugin<> &dbus);
void misuse (halvix::DbusPlugin<> &dbus)
{
  (void) dbus.on_signal (1, "Tick", [] (auto) {});
}
