#include "stream/utf8.hpp"

#include <cstddef>

namespace vornale {

namespace {

// The UTF-8 sequence at the start of s: its length and whether it is valid. An invalid one spans its maximal
// well-formed prefix (at least one byte), which becomes one U+FFFD.
struct Utf8Seq {
  std::size_t len;
  bool valid;
};

Utf8Seq utf8_seq(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char want_lo = i == 1 ? lo : 0x80, want_hi = i == 1 ? hi : 0xBF;
    if (b(i) < want_lo || b(i) > want_hi) return {i, false};
  }
  return {n, true};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Seq seq = utf8_seq(bytes.substr(i));
    if (seq.valid) {
      out.append(bytes.substr(i, seq.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.len;
  }
  return out;
}

}  // namespace vornale
