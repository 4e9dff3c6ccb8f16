// expect: halvix.hpp needs C++17 or later
// std: c++14
#include <halvix.hpp>
