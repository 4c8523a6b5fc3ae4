/*
 * Both range readers narrow a view of the header value and leave the digits to one strict parser,
 * so a leftover letter or a lone "*" gives nullopt rather than a partial number.
 */
#include "commands/cloud_backup/content_range.hpp"

namespace vornale {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so v cannot wrap: at 1844674407370955161 a next digit 5 passes and
    // gives UINT64_MAX, a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> content_range_total(const std::string& value) {
  std::string_view v = value;
  const auto slash = v.rfind('/');
  if (slash != std::string_view::npos) v = v.substr(slash + 1);
  v = trim_ascii_space(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  return parse_u64(v);
}

std::optional<std::uint64_t> content_range_start(const std::string& value) {
  std::string_view v = trim_ascii_space(value);
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v = trim_ascii_space(v.substr(6));
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(v.substr(0, dash));
}

}  // namespace vornale
