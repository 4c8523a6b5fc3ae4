#include "commands/http_proxy/method_name.hpp"

#include "http/request_check.hpp"

#include <cstdint>

namespace vornale {

namespace {

// The code points outside ASCII whose full upper-case form is ASCII; every other one stays non-ASCII when
// upper-cased and so can never make a token.
const char* ascii_upper_of(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";   // sharp s
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// The code point at i (advancing i), or none for an ill-formed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return false;
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += n;
  out = cp;
  return true;
}

}  // namespace

Result<std::string> http_method_from(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!next_code_point(text, i, c)) return fail(INVALID_METHOD_TEXT);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else if (const char* up = ascii_upper_of(c)) {
      out += up;
    } else {
      return fail(INVALID_METHOD_TEXT);
    }
  }
  if (!http::is_http_token(out)) return fail(INVALID_METHOD_TEXT);
  return out;
}

}  // namespace vornale
