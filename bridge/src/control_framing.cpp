/*
 * Works out from the first byte how many bytes at the front of a buffer make up one control
 * message, either a constant or a header plus the big-endian length inside it, and answers
 * INCOMPLETE until that many are buffered.
 */
#include "control_framing.hpp"

namespace zqw {
namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

Framed fixed(std::span<const std::uint8_t> b, std::size_t n) {
  return b.size() >= n ? Framed{Framed::Kind::MESSAGE, n} : Framed{};
}

Framed prefixed(std::span<const std::uint8_t> b, std::size_t head, std::size_t length_at) {
  if (b.size() < length_at + 4) return {};
  // Summed in 64 bits so that a length near 4294967295 cannot wrap below the limit; a type 9
  // length of 10 gives 14 + 10 = 24.
  const std::uint64_t total = head + std::uint64_t{be32(b, length_at)};
  if (total > CONTROL_MSG_MAX) return {Framed::Kind::TOO_LONG, 0};
  return fixed(b, static_cast<std::size_t>(total));
}

}  // namespace

Framed frame_control_message(std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  switch (b[0]) {
    case 0: return fixed(b, 14);
    case 1: return prefixed(b, 5, 1);
    case 2: return fixed(b, 32);
    case 3: return fixed(b, 21);
    case 4: case 8: case 10: return fixed(b, 2);
    case 5: case 6: case 7: case 11: case 17: return fixed(b, 1);
    case 9: return prefixed(b, 14, 10);
    case 21: return fixed(b, 5);
    default: return {Framed::Kind::MESSAGE, b.size()};
  }
}

}  // namespace zqw
