// expect: halvix::pair: a character is neither a string nor a number
#include <halvix.hpp>
void misuse (halvix::Plugin &plugin);
void misuse (halvix::Plugin &plugin)
{
  (void) plugin.dispatch (1, halvix::pair ("key", 'x'));
}
