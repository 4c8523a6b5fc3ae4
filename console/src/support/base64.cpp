/*
 * Converts bytes to Base64 text and back, three bytes to four symbols. The decoding table is built
 * at compile time from the encoder's alphabet, so the two cannot disagree. Decoding stops at the
 * first bad symbol and reports its offset instead of skipping it.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace vornale {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// INVALID cannot clash with a symbol's value, 0 to 63. '=' stays INVALID too, which lets the
// decoder catch misplaced padding.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
  return t;
}
constexpr auto TABLE = make_table();

std::string symbol_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buf[32];
  if (u >= 0x21 && u < 0x7F) std::snprintf(buf, sizeof buf, "'%c'", c);
  else std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
  return buf;
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // "Man" is 0x4D616E, split into 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills a symbol and two bits of the next, the rest being zero: "M" gives "TQ==".
    const std::uint32_t v = b(i) << 16;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  std::size_t pad = 0;
  // At most two '=' count as padding; a third stays in the data, so "A===" fails at offset 1.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::uint8_t v = TABLE[static_cast<unsigned char>(text[i])];
    if (v == INVALID) {
      if (text[i] == '=') return fail("invalid padding at offset " + std::to_string(i));
      return fail("invalid symbol " + symbol_text(text[i]) + " at offset " + std::to_string(i));
    }
    // Old bits may run off the top of acc, as at most the low 12 are still needed.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over by the last symbol before the padding carry no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" leaves 0001 over and fails here, while "TQ==" leaves 0000 and yields "M".
    return fail("invalid last symbol " + symbol_text(text[data_len - 1]) + " at offset " + std::to_string(data_len - 1));
  }
  return out;
}

}  // namespace vornale
