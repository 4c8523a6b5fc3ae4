#include "support/utf8_lossy.hpp"

#include <cstdint>

namespace vornale {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The bytes from s[i] that form one well-formed sequence (its length), or else the ill-formed subpart there
// (its length, at least 1) with `valid` false.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = byte(i);
  valid = true;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  if (len == 0) {
    valid = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  valid = k == len;
  return k;
}

bool ascii(char c) { return static_cast<std::uint8_t>(c) < 0x80; }

bool is_valid(std::string_view s) {
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) i += ascii(s[i]) ? 1 : sequence_at(s, i, valid);
  return valid;
}

}  // namespace

// Each maximal ill-formed subpart becomes one U+FFFD (the usual "substitution of maximal subparts"). Valid runs
// are copied whole: peer replies of megabytes are nearly always valid, and a byte-by-byte copy cost as much as
// parsing them.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    bool valid = true;
    const std::size_t n = ascii(s[i]) ? 1 : sequence_at(s, i, valid);
    if (!valid) {
      out.append(s.substr(run, i - run));
      out += REPLACEMENT;
      run = i + n;
    }
    i += n;
  }
  out.append(s.substr(run));
  return out;
}

std::string utf8_lossy_owned(std::string&& s) {
  if (is_valid(s)) return std::move(s);
  return utf8_lossy(std::string_view(s));
}

}  // namespace vornale
