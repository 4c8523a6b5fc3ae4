#pragma once
// One viewer connection of the relay, from the WebSocket handshake until the socket closes: checks the
// request, joins (or starts) the device's session, replays what a late joiner needs, starts the output
// tasks, hands a controlling viewer's messages on, and leaves the session exactly once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/relay/relay_output.hpp"

namespace vornale {

class SessionManager;

// Limits of a relay WebSocket.
inline constexpr std::size_t RELAY_MESSAGE_MAX = 64u << 20;
inline constexpr std::size_t RELAY_WRITE_BUFFER = 128u << 10;
// The upgrade request must arrive within this; a client that connects and says nothing is closed.
inline constexpr std::chrono::seconds RELAY_UPGRADE_REQUEST_LIMIT{5};

// The page origins allowed to open the relay (a handshake without Origin is always allowed).
struct RelayConfig {
  std::vector<std::string> page_origins;
};

// The opening handshake: the WebSocket and its request target, or nothing (logged, socket closed).
boost::asio::awaitable<std::optional<std::pair<std::shared_ptr<RelaySocket>, std::string>>> accept_viewer_socket(
    boost::asio::ip::tcp::socket socket, const RelayConfig& config);

// Runs on the socket's own strand; every task it starts shares that strand.
boost::asio::awaitable<void> handle_viewer_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<SessionManager> manager,
                                                      std::shared_ptr<const RelayConfig> config);

}  // namespace vornale
