// expect: halvix: a view (const char *, std::string_view, VariantRef, StrvView, Bytes, ObjectPathView, SignatureView) may be a handler parameter, not an element
#include <halvix.hpp>
#include <map>
#include <string>
void misuse (halvix::DbusPlugin<> &dbus);
void misuse (halvix::DbusPlugin<> &dbus)
{
  (void) dbus.on_signal (1, "Changed", [] (const std::map<std::string, halvix::VariantRef> &) {});
}
