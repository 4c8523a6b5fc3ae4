#pragma once
// The relay's one WebSocket listener on 127.0.0.1 at a port the system picks, started once per process by
// `stream_relay_start`; each accepted socket becomes its own viewer connection task.
#include "setup/states/relay_state.hpp"
#include "stream/relay/relay_connection.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace vornale {

class SessionManager;

// A failed accept (out of descriptors, say) is retried after a pause and logged at most once per spacing, so
// the loop neither spins a CPU nor floods the log.
inline constexpr std::chrono::milliseconds RELAY_ACCEPT_RETRY_PAUSE{100};
inline constexpr std::chrono::seconds RELAY_ACCEPT_LOG_SPACING{1};

struct RelayStarted {
  std::uint16_t port = 0;
  bool started = false;  // this call started the listener
};

// Starts the listener unless one runs; two concurrent first calls get the same port, one of them `started`.
Result<RelayStarted> relay_start(RelayState& state, const std::shared_ptr<SessionManager>& manager,
                                 RelayConfig config);

}  // namespace vornale
