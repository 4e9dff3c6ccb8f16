// expect: halvix: a plugin is neither copyable nor movable
#include <halvix.hpp>
#include <utility>
void misuse (halvix::Plugin &plugin);
void misuse (halvix::Plugin &plugin)
{
  halvix::Plugin moved (std::move (plugin));
  (void) moved;
}
