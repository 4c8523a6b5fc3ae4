#pragma once
// The viewer relay's state: whether its WebSocket listener runs, and on which port.
#include "support/guarded.hpp"

#include <cstdint>

namespace vornale {

struct RelayStatus {
  bool running = false;
  std::uint16_t port = 0;  // meaningful only while running
};

struct RelayState {
  Guarded<RelayStatus> status;
};

}  // namespace vornale
