#pragma once
// The datagrams of a box's UDP control service: 20-byte pointer, 12-byte key and 64-byte text packets, every
// multi-byte field big-endian and the first field the packet's own length. Pure functions, no socket.
#include "support/strict_json.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vornale {

enum class PointerAction { PRESS, RELEASE, MOVE };

struct BoxPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const BoxPoint&) const = default;
};

inline constexpr std::size_t BOX_POINTER_PACKET_SIZE = 20;
inline constexpr std::size_t BOX_KEY_PACKET_SIZE = 12;
inline constexpr std::size_t BOX_TEXT_PACKET_SIZE = 64;
inline constexpr std::size_t BOX_TEXT_CHUNK_MAX = 58;
inline constexpr int BOX_SWIPE_STEPS = 12;

//  0      2    3    4    5    6     8   10   12       16        18
//  | len | kind | 0 | fA | fB | 0 0 | X | Y | 0 0 0 0 | canvasW | canvasH |
std::array<std::uint8_t, BOX_POINTER_PACKET_SIZE> box_pointer_packet(PointerAction action, BoxPoint point,
                                                                     std::uint16_t canvas_w, std::uint16_t canvas_h);
//  | 00 0C | 06 | 00 | 00 00 | 01 | 01 | code (4 bytes) |
std::array<std::uint8_t, BOX_KEY_PACKET_SIZE> box_key_packet(std::uint16_t code);
//  | 00 40 | 05 | 00 | n (2 bytes) | n bytes of UTF-8 | zeros up to 64 |   (n is 1..58)
std::array<std::uint8_t, BOX_TEXT_PACKET_SIZE> box_text_packet(std::string_view chunk);

// Cuts UTF-8 text into chunks of at most 58 bytes, each ending on a character boundary.
std::vector<std::string_view> split_box_text(std::string_view text);

// The low 16 bits of msg[key] when msg is an object and the key holds a non-negative integer.
std::optional<std::uint16_t> json_low16(const Json& msg, const char* key);

// The box point of a message's (horizontal, vertical) keys on a canvas: the vertical value sets X and the
// horizontal one sets Y, because the viewer sends its coordinates already exchanged.
BoxPoint box_point(const Json& msg, const char* x_key, const char* y_key, std::uint16_t canvas_w,
                   std::uint16_t canvas_h);

// Step i (1..12) of a swipe from p1 to p2.
BoxPoint swipe_point(BoxPoint p1, BoxPoint p2, int step);

// round(v * ratio) clamped to 0..limit, in single precision with halves away from zero.
std::uint16_t scale_coordinate(std::uint16_t v, float ratio, std::uint16_t limit);

}  // namespace vornale
