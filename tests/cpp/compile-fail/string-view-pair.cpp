// expect: halvix::pair: a std::string_view is not NUL-terminated
#include <halvix.hpp>
#include <string_view>
void misuse (halvix::Plugin &plugin, std::string_view value);
void misuse (halvix::Plugin &plugin, std::string_view value)
{
  (void) plugin.dispatch (1, halvix::pair ("key", value));
}
