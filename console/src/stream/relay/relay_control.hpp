#pragma once
// A controlling viewer's JSON input: each op becomes one control request for the connection's device (and,
// with `targets`, for the group's other devices). Input never waits on a device: a full queue drops it.
#include "stream/session/control_request.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornale {

class SessionManager;

struct ResizeParams {
  std::uint32_t max_size = 0;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> bit_rate;
};

struct ControlInput {
  std::vector<std::string> targets;  // string elements of `targets`, as sent
  std::variant<ControlRequest, ResizeParams> action;
};

// The message, or the refusal text ("缺少 op 字段", "未知 op: canvas", "缺少或非法字段: x", ...).
std::variant<ControlInput, std::string> parse_control_text(std::string_view text);

// A viewer's ask about its own video: {"op":"pauseVideo"} (true: send it none until asked again, as its picture is
// out of sight) or {"op":"resumeVideo"} (false); nothing for any other message. Any role may ask.
std::optional<bool> parse_video_hold(std::string_view text);

// A viewer's count of the video messages it has taken from its socket, {"op":"videoTaken","n":N}; nothing for any
// other message. Any role may say it.
std::optional<std::uint64_t> parse_video_taken(std::string_view text);

// Parses and delivers one message of the connection's device; the refusal text, or nothing.
std::optional<std::string> handle_control_text(const std::shared_ptr<SessionManager>& manager,
                                               const std::string& device_key, std::string_view text);

}  // namespace vornale
