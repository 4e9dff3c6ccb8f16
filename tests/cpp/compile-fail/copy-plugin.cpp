// expect: halvix: a plugin is neither copyable nor movable
#include <halvix.hpp>
void misuse (halvix::DbusPlugin<> &dbus);
void misuse (halvix::DbusPlugin<> &dbus)
{
  halvix::DbusPlugin<> copy = dbus;
  (void) copy;
}
