#pragma once
// One connection attempt of a device session: the choice between the instance's shared resident server and a
// server of its own, the streams, the announcement to the viewers, the connection's tasks, and the video reader
// until the stream ends.
#include "stream/session/connect_fallback.hpp"

namespace vornale {

inline constexpr const char* SHARED_SERVER_ENV = "VORNALE_SHARED_SERVER";
inline constexpr std::chrono::milliseconds SHARED_REUSE_HANDSHAKE_LIMIT{800};
inline constexpr std::chrono::seconds SHARED_START_HANDSHAKE_LIMIT{1};
inline constexpr std::chrono::seconds SHARED_START_WAIT{10};
inline constexpr std::chrono::milliseconds SHARED_RETRY_GAP{50};

// Whether the stream options allow the shared server (1..65535 size and fps, 1..2^31-1 bit rate).
bool shared_options_allowed(const StreamOptions& options);

// Success when the stream ended in an orderly way; otherwise the error text the supervisor judges. Cancelled by
// being dropped: every task it started, the server it started and its sockets end with it.
boost::asio::awaitable<Result<void>> start_connection(DeviceSessionPtr session, const AttemptContext& ctx);

}  // namespace vornale
