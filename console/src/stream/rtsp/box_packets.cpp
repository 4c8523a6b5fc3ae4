/*
 * Encodes pointer, key and text input as fixed-size packets and prepares the values that go into
 * them. Coordinates are read from JSON as 16-bit numbers, mapped onto the canvas in float and
 * turned back into integers by one shared rounding helper. Nothing here keeps state between calls.
 */
#include "stream/rtsp/box_packets.hpp"

#include <algorithm>
#include <cmath>

namespace vornale {

namespace {

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t clamp_round(float v, float limit) {
  const float r = std::round(v);  // halves away from zero
  // Clamping has to come before the cast, because converting an out-of-range float to an integer
  // is undefined behaviour.
  return static_cast<std::uint16_t>(std::clamp(r, 0.0f, std::min(limit, 65535.0f)));
}

}  // namespace

std::array<std::uint8_t, BOX_POINTER_PACKET_SIZE> box_pointer_packet(PointerAction action, BoxPoint point,
                                                                     std::uint16_t canvas_w, std::uint16_t canvas_h) {
  std::array<std::uint8_t, BOX_POINTER_PACKET_SIZE> p{};
  put16(&p[0], BOX_POINTER_PACKET_SIZE);
  // Bytes 2, 4 and 5 together tell the actions apart: a press gives 2, 1, 1, a release 2, 0, 1 and
  // a move 3, 0, 0.
  p[2] = action == PointerAction::MOVE ? 3 : 2;
  p[4] = action == PointerAction::PRESS ? 1 : 0;
  p[5] = action == PointerAction::MOVE ? 0 : 1;
  put16(&p[8], point.x);
  put16(&p[10], point.y);
  put16(&p[16], canvas_w);
  put16(&p[18], canvas_h);
  return p;
}

std::array<std::uint8_t, BOX_KEY_PACKET_SIZE> box_key_packet(std::uint16_t code) {
  std::array<std::uint8_t, BOX_KEY_PACKET_SIZE> p{};
  put16(&p[0], BOX_KEY_PACKET_SIZE);
  p[2] = 6;
  p[6] = 1;
  p[7] = 1;
  // Fills the low half of the 4-byte code field; bytes 8 and 9 keep their initial zeros.
  put16(&p[10], code);
  return p;
}

std::array<std::uint8_t, BOX_TEXT_PACKET_SIZE> box_text_packet(std::string_view chunk) {
  std::array<std::uint8_t, BOX_TEXT_PACKET_SIZE> p{};
  // The cap keeps the copy inside the array: 6 header bytes plus at most 58 text bytes make 64.
  const std::size_t n = std::min(chunk.size(), BOX_TEXT_CHUNK_MAX);
  put16(&p[0], BOX_TEXT_PACKET_SIZE);
  p[2] = 5;
  put16(&p[4], static_cast<std::uint16_t>(n));
  std::copy_n(chunk.begin(), n, p.begin() + 6);
  return p;
}

std::vector<std::string_view> split_box_text(std::string_view text) {
  std::vector<std::string_view> chunks;
  while (text.size() > BOX_TEXT_CHUNK_MAX) {
    // text[cut] is the first byte of the next chunk. With 57 ASCII bytes before a 3-byte
    // character, text[58] is a continuation byte, so cut drops to 57 and the character moves on
    // whole.
    std::size_t cut = BOX_TEXT_CHUNK_MAX;
    // Back off continuation bytes so no character is split across two packets.
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    // Reached only for malformed UTF-8; a cut of 0 would remove nothing and loop forever.
    if (cut == 0) cut = BOX_TEXT_CHUNK_MAX;
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) chunks.push_back(text);
  return chunks;
}

std::optional<std::uint16_t> json_low16(const Json& msg, const char* key) {
  if (!msg.is_object()) return std::nullopt;
  const auto it = msg.find(key);
  if (it == msg.end()) return std::nullopt;
  // Larger values wrap and are not rejected: 70000 becomes 4464.
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

BoxPoint box_point(const Json& msg, const char* x_key, const char* y_key, std::uint16_t canvas_w,
                   std::uint16_t canvas_h) {
  const float x = json_low16(msg, x_key).value_or(0);
  const float y = json_low16(msg, y_key).value_or(0);
  const float w = canvas_w;
  const float h = canvas_h;
  // On a 798 x 480 canvas, horizontal 399 and vertical 120 give X = 798 * 0.25 = 199.5, rounded to
  // 200, and Y = 0.5 * 480 = 240.
  return BoxPoint{clamp_round(w * (y / h), w), clamp_round((x / w) * h, h)};
}

BoxPoint swipe_point(BoxPoint p1, BoxPoint p2, int step) {
  const float t = static_cast<float>(step) / static_cast<float>(BOX_SWIPE_STEPS);
  auto at = [t](std::uint16_t a, std::uint16_t b) {
    // The difference may be negative: from 100 to 40, step 3 of 12 gives 0.25 * -60 + 100 = 85.
    return clamp_round(t * (static_cast<float>(b) - static_cast<float>(a)) + static_cast<float>(a), 65535.0f);
  };
  return BoxPoint{at(p1.x, p2.x), at(p1.y, p2.y)};
}

std::uint16_t scale_coordinate(std::uint16_t v, float ratio, std::uint16_t limit) {
  return clamp_round(static_cast<float>(v) * ratio, limit);
}

}  // namespace vornale
