#pragma once
// Screen-server control messages: the exact bytes the control writer puts on the control connection.
#include "stream/session/control_request.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vornale {

// Wire types of the screen server's control messages.
enum class ControlMsgType : std::uint8_t {
  INJECT_KEYCODE = 0,
  INJECT_TEXT = 1,
  INJECT_TOUCH_EVENT = 2,
  INJECT_SCROLL_EVENT = 3,
  BACK_OR_SCREEN_ON = 4,
  EXPAND_NOTIFICATION_PANEL = 5,
  EXPAND_SETTINGS_PANEL = 6,
  COLLAPSE_PANELS = 7,
  GET_CLIPBOARD = 8,
  SET_CLIPBOARD = 9,
  SET_DISPLAY_POWER = 10,
  ROTATE_DEVICE = 11,
  RESET_VIDEO = 17,
  RESET_VIDEO_SHARED = 23,  // shared-capable server build only
  STREAM_OPTIONS = 26,      // shared-capable server build only
};

inline constexpr std::size_t INJECT_TEXT_MAX_LENGTH = 300;
inline constexpr std::size_t CLIPBOARD_TEXT_MAX_LENGTH = 262130;
// The largest message: set clipboard with a full text (14 + 262130 bytes).
inline constexpr std::size_t CONTROL_MSG_MAX_SIZE = 1 << 18;

// Longest prefix of at most max_len bytes that does not end inside a UTF-8 character.
std::size_t utf8_truncation_index(std::string_view text, std::size_t max_len);

std::uint16_t touch_pressure_fixed(float pressure);
std::int16_t scroll_amount_fixed(float amount);

// Where one request's messages end in the caller's buffer (a request gives 0, 1 or 2 messages).
struct EncodedMessages {
  std::size_t count = 0;
  std::size_t end[2] = {0, 0};  // end offset of each message
};

// Encodes one request into `out` (at least CONTROL_MSG_MAX_SIZE bytes). Requests 13 and 14 give no message
// unless the connection is to the shared-capable server. A set-clipboard request takes the next number from
// `clipboard_seq`. Returns where the messages end.
EncodedMessages encode_control_request(const ControlRequest& request, bool shared,
                                       std::atomic<std::uint64_t>& clipboard_seq, std::span<std::uint8_t> out);

// The same into a fresh vector, one entry per message (tests, tools).
std::vector<std::vector<std::uint8_t>> encode_control_request(const ControlRequest& request, bool shared,
                                                              std::atomic<std::uint64_t>& clipboard_seq);

}  // namespace vornale
