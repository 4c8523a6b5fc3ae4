/*
 * Orders two version texts by cutting each into views and comparing piece by piece, never
 * converting a number to an integer, so long numbers cannot overflow. parse() does the checking up
 * front, and the comparers rely on it for three core parts and numbers without leading zeros. The
 * views point into the caller's texts, so a Version must not outlive them.
 */
#include "commands/updater/semver_order.hpp"

#include <string>
#include <vector>

namespace vornale {

namespace {

struct Version {
  std::vector<std::string_view> core;  // three numeric parts
  std::vector<std::string_view> pre;   // pre-release identifiers
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Gives at least one piece, and keeps empty ones: "1..2" becomes "1", "" and "2", and the later
// checks refuse the empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::optional<Version> parse(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part is cut off before looking for "-", because it may contain one: "1.0.0+a-b" has
  // no pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.')) if (!identifier_ok(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  // Only the first "-" separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!identifier_ok(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  v.core = split(s, '.');
  if (v.core.size() != 3) return std::nullopt;
  for (auto n : v.core) {
    if (!all_digits(n) || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  }
  return v;
}

// Numeric texts without leading zeros: longer is larger, then by text.
int compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  // A numeric identifier sorts below one with letters, so "1" comes before "alpha".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> semver_compare(std::string_view a, std::string_view b) {
  const auto va = parse(a), vb = parse(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (int c = compare_numeric(va->core[i], vb->core[i])) return c;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() && vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_identifier(va->pre[i], vb->pre[i])) return c;
  }
  // All shared identifiers are equal here, so the shorter list is lower: "rc" comes before "rc.1".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace vornale
