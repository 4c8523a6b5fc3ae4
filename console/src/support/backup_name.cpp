#include "support/backup_name.hpp"

#include "support/unicode_space.hpp"

#include <utility>

namespace vornale {

namespace {

// The code point starting at s[i] and its length; an ill-formed byte reads as itself (never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode_at(s, start);
    if (!is_unicode_white_space(c)) break;
    start += n;
  }
  // From the front again, remembering where the last non-space code point ends.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    auto [c, n] = decode_at(s, i);
    i += n;
    if (!is_unicode_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

Result<std::string> validate_backup_name(std::string_view name) {
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) return fail("备份包名不能为空");
  if (trimmed.find_first_of("/\\") != std::string::npos) return fail("备份包名不能包含路径分隔符: " + trimmed);
  if (trimmed == "." || trimmed == "..") return fail("备份包名不合法: " + trimmed);
  return trimmed;
}

}  // namespace vornale
