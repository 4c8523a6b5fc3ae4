/*
 * Turns the argument list into an Options value without ever reporting an error. Unknown words are
 * collected, a bad number is replaced by a fixed fallback, and a jar path that is not valid UTF-8
 * leaves the current one in place. The numeric options go through parse_unsigned, whose empty
 * result selects the fallback.
 */
#include "options.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace zqw {
namespace {

// Digits of the given base after an optional "+"; nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying. In base 10 with v = 1844674407370955161, the digit 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::uint16_t parse_port(std::string_view s, std::uint16_t fallback) {
  const auto v = parse_unsigned(s, 10);
  // 65535 is accepted and 65536 gives the fallback; 0 counts as a valid port here.
  return v && *v <= 65535 ? static_cast<std::uint16_t>(*v) : fallback;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
    // string is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Refuses overlong forms, values above 0x10ffff and surrogates. The bytes c0 af, for example,
    // decode to 0x2f with n = 1, which is below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::uint32_t default_scid(long pid) {
  // The mask also keeps bit 31 clear: pid 4242 (0x1092) gives 0x1093.
  return (static_cast<std::uint32_t>(pid) & 0x7ffffffeU) | 1U;
}

ParsedOptions parse_options(const std::vector<std::string>& args, long pid) {
  ParsedOptions out;
  out.options.scid = default_scid(pid);
  Options& o = out.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool known = a == "--jar" || a == "--warm" || a == "--scid" || a == "--video" || a == "--control";
    if (!known) {
      out.ignored.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) break;  // an option without its value changes nothing
    // The next word is taken as the value even if it looks like an option: "--jar --warm" sets the
    // jar path to "--warm".
    const std::string_view v = args[++i];
    if (a == "--jar") {
      if (valid_utf8(v)) o.jar = std::string(v);
    } else if (a == "--warm") {
      o.warm_seconds = parse_unsigned(v, 10).value_or(60);
    } else if (a == "--scid") {
      std::string_view hex = v;
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      const auto parsed = parse_unsigned(hex, 16);
      // Text that does not parse or exceeds 32 bits gives 1, not the pid-based default. Bit 31 is
      // then dropped, so ffffffff becomes 7fffffff.
      o.scid = static_cast<std::uint32_t>((parsed && *parsed <= 0xffffffffULL ? *parsed : 1) & 0x7fffffffULL);
    } else if (a == "--video") {
      o.video_port = parse_port(v, 27183);
    } else {
      o.control_port = parse_port(v, 27184);
    }
  }
  return out;
}

std::string scid_text(std::uint32_t scid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", scid);
  return buf;
}

}  // namespace zqw
