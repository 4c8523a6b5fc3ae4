#pragma once
// The relay's one WebSocket listener on 127.0.0.1 at a port the system picks, started once per process by
// `stream_relay_start`; each accepted socket becomes its own viewer connection task.
#include "setup/states/relay_state.hpp"
#include "stream/relay/relay_connection.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <memory>

namespace vornale {

class SessionManager;

struct RelayStarted {
  std::uint16_t port = 0;
  bool started = false;  // this call started the listener
};

// Starts the listener unless one runs; two concurrent first calls get the same port, one of them `started`.
Result<RelayStarted> relay_start(RelayState& state, const std::shared_ptr<SessionManager>& manager,
                                 RelayConfig config);

}  // namespace vornale
