// expect: halvix: a handler may capture only `this`, pointers and references
#include <halvix.hpp>
#include <string>
void misuse (halvix::DbusPlugin<> &dbus, std::string text);
void misuse (halvix::DbusPlugin<> &dbus, std::string text)
{
  (void) dbus.on_signal (1, "Tick", [text] (std::uint32_t) { (void) text.size (); });
}
