#include "support/utf8_lossy.hpp"

#include <cstdint>

namespace vornale {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
}  // namespace

// Each maximal ill-formed subpart becomes one U+FFFD (the usual "substitution of maximal subparts"). Valid runs
// are copied whole: peer replies of megabytes are nearly always valid, and a byte-by-byte copy cost as much as
// parsing them.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const auto replace = [&](std::size_t bad_from, std::size_t next) {
    out.append(s.substr(run, bad_from - run));
    out += REPLACEMENT;
    run = next;
  };
  while (i < n) {
    const std::uint8_t c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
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
      replace(i, i + 1);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const std::uint8_t b = byte(i + k);
      const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (k != len) replace(i, i + k);
    i += k;
  }
  out.append(s.substr(run));
  return out;
}

}  // namespace vornale
