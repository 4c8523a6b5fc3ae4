/*
 * Walks UTF-8 text one code point at a time to trim Unicode white space, and cuts text into lines
 * trimmed the same way.
 */
#include "ime/ime_text.hpp"

#include <array>
#include <cstdint>

namespace vornale {

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

namespace {

// The code points Unicode marks White_Space.
bool is_unicode_space(std::uint32_t cp) {
  static constexpr std::array<std::uint32_t, 8> OTHERS = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  for (auto o : OTHERS) {
    if (cp == o) return true;
  }
  return false;
}

// The code point starting at i and its length; invalid bytes count as one non-space unit.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = utf8_sequence_length(b);
  // A stray byte or a sequence cut off by the end of the text advances by one, so the scans always
  // move on and never read past the end.
  if ((n == 1 && b >= 0x80) || i + n > s.size()) return {0xFFFD, 1};
  // The lead byte gives its payload bits and each following byte six more: E3 80 80 starts as 3,
  // becomes 0xC0, then 0x3000, a space.
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, n] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  // Moves only past non-space code points, so inner spaces survive: " a b " gives begin 1, end 4.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto [cp, n] = decode_at(text, i);
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(trim_unicode_space(text.substr(0, nl)));
    // A final line feed adds no empty line, but a blank line between others is kept as an empty
    // string.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

}  // namespace vornale
