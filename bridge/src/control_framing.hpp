#pragma once
// Cutting screen-server control messages out of a relay connection's byte stream by their type byte.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zqw {

// The largest control message a console sends (a set-clipboard of 14 header bytes and 262130 text bytes).
inline constexpr std::size_t CONTROL_MSG_MAX = 1 << 18;

struct Framed {
  enum class Kind { INCOMPLETE, MESSAGE, TOO_LONG };
  Kind kind = Kind::INCOMPLETE;
  std::size_t length = 0;  // MESSAGE: bytes of the message at the front of the buffer
};

// Layout by type (first byte):
//   0 key 14 | 1 text 5 + u32be length at 1 | 2 touch 32 | 3 scroll 21 | 4, 8, 10: 2 | 5, 6, 7, 11, 17: 1
//   9 set clipboard 14 + u32be length at 10 | 21: 5 | any other type: everything buffered
// A length field that would make the message longer than CONTROL_MSG_MAX is TOO_LONG.
Framed frame_control_message(std::span<const std::uint8_t> buffered);

}  // namespace zqw
