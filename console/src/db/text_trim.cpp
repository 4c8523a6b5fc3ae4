#include "db/text_trim.hpp"

#include "support/unicode_space.hpp"

#include <cstdint>

namespace vornale {

namespace {

// Decodes the code point starting at i; len is 0 for an ill-formed byte (never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) { len = 1; return c; }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) { len = 0; return 0; }
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) { len = 0; return 0; }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    if (len == 0 || !is_unicode_white_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<std::uint8_t>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    std::size_t len = 0;
    const char32_t c = decode_at(s, lead, len);
    if (len == 0 || lead + len != end || !is_unicode_white_space(c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace vornale
