// zqw-bridge: shares one screen-server session of an Android instance among many console connections.
#include "run_bridge.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zqw::run_bridge(args);
}
