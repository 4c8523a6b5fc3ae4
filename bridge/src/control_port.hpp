#pragma once
// The control port: JSON request lines (ping, reset, open) and then, after a successful open or at once when
// the first byte is not "{", the relay of screen-server control messages to the device control socket.
#include "bridge_state.hpp"
#include "mini_json.hpp"
#include "screen_session.hpp"

#include <string>

namespace zqw {

// A request line may be at most this long; a longer one is answered as malformed and skipped.
inline constexpr std::size_t REQUEST_LINE_MAX = 65536;

// The open request's parameters with their defaults (numbers below 0 or of another kind give the default;
// others are truncated and saturate at 4294967295).
SessionParams read_open_args(const JsonValue* request);

struct Reply {
  std::string line;         // without its line feed
  bool opened = false;      // a successful open: the connection turns into a relay
};

// The answer to one request line (already trimmed); runs the open decision and reset on s.
Reply answer_request(BridgeState& s, std::string_view line);

// Runs on the connection's own thread until the peer closes or an error ends it.
void serve_control_client(BridgeState& s, int fd, const std::string& peer);

}  // namespace zqw
