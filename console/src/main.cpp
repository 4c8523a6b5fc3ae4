// Placeholder entry until the desktop shell lands: proves the core links.
#include "dispatch/dispatcher.hpp"

#include <cstdio>

int main() {
  std::printf("vornale-console: %zu commands\n", vornale::console_dispatcher().rows().size());
  return 0;
}
