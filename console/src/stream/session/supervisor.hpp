#pragma once
// The supervisor of one device session: connection attempts one after another while the session lives, status
// messages for the viewers, judging of failed attempts, back-off, parking a shared session without viewers,
// recycling a resident server that stops delivering frames, and on close the tunnel's removal and goodbye.
#include "stream/session/connect_fallback.hpp"

namespace vornale {

inline constexpr std::chrono::milliseconds BACKOFF_FIRST{500};
inline constexpr std::chrono::milliseconds BACKOFF_MAX{30000};
inline constexpr std::chrono::milliseconds BOOTING_FIRST{300};
inline constexpr std::chrono::milliseconds BOOTING_MAX{3000};
inline constexpr std::chrono::seconds RECYCLE_SPACING{60};
inline constexpr std::chrono::milliseconds RECYCLE_SETTLE{300};
inline constexpr const char* DEVICE_OFFLINE_MESSAGE = "云机正在启动或ADB尚未就绪，自动等待上线";

// min(500 × 2^min(max(failures − 1, 0), 6), 30000) ms
std::chrono::milliseconds failure_backoff(std::uint32_t failures);
// min(300 × 2^min(n, 4), 3000) ms for the n-th wait (from 0)
std::chrono::milliseconds booting_backoff(std::uint32_t waits);

// The script that stops this console's shared resident servers and removes the pid file; prints the count.
std::string shared_recycle_script(const std::string& device_jar);

// The supervisor, with the direct-mode seams (may be null).
SupervisorFn make_session_supervisor(std::shared_ptr<const DirectHooks> direct);

boost::asio::awaitable<void> supervise_session(DeviceSessionPtr session, SessionContext context,
                                               std::shared_ptr<SupervisorSignals> signals,
                                               std::shared_ptr<const DirectHooks> direct);

}  // namespace vornale
