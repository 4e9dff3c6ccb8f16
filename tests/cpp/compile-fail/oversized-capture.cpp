// expect: halvix: a handler may capture at most two pointers or references
#include <halvix.hpp>
void misuse (halvix::DbusPlugin<> &dbus, int &a, int &b, int &c);
void misuse (halvix::DbusPlugin<> &dbus, int &a, int &b, int &c)
{
  dbus.on_service_up ([&a, &b, &c] { a = b + c; });
}
