#pragma once
// One input repeated on a group of devices: the message carries its targets, each target gets a copy whose
// touch or scroll position is rescaled to that target's own frame size, and a later check notes the devices
// whose video showed no new frame after the input. The trace of both is rate-limited per origin device.
#include "stream/session/control_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

class SessionManager;

// Without the origin's key and without repeats, in first-seen order.
std::vector<std::string> normalize_targets(const std::string& origin, const std::vector<std::string>& targets);

// Rescales a touch or scroll given in the origin's screen pixels to a target of width x height; true when it
// changed it (the size is known and differs from the message's screen size).
bool scale_to_target(ControlRequest& message, std::uint32_t width, std::uint32_t height);

// Rate-limit bookkeeping of the "fanout" and "no_react" lines, per origin device.
class GroupLogLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // A "fanout" line is due: first for the origin, after 0.5 s for a new outcome, after 3 s for the same one.
  bool fanout_due(const std::string& origin, const std::string& signature, Clock::time_point now);
  // A "no_react" line is due at most once a second per origin.
  bool no_react_due(const std::string& origin, Clock::time_point now);

  static GroupLogLimits& global();

 private:
  std::mutex fanout_mutex_;
  std::map<std::string, std::pair<Clock::time_point, std::string>> fanout_;  // guarded by fanout_mutex_
  std::mutex no_react_mutex_;
  std::map<std::string, Clock::time_point> no_react_;  // guarded by no_react_mutex_
};

// Repeats the message on each target (try-and-drop), writes the rate-limited "fanout" line and starts the
// reaction check. `origin_outcome` is "queued", "dropped" or "missing".
void fan_out_control(const std::shared_ptr<SessionManager>& manager, const std::string& origin,
                     const std::vector<std::string>& targets, const ControlRequest& message,
                     std::string_view kind_name, std::string_view origin_outcome);

// Device key and its session's video frame count when the input went out.
using ReactionProbe = std::vector<std::pair<std::string, std::uint64_t>>;

inline constexpr std::chrono::milliseconds NO_REACT_DELAY{600};

boost::asio::awaitable<void> no_react_check(std::shared_ptr<SessionManager> manager, std::string origin,
                                            std::string kind_name, ReactionProbe probe);

}  // namespace vornale
