/*
 * Turns a renewal request's boxes and seats into a merged list without repeats, and converts
 * prices to and from whole hundredths with integer arithmetic, so no rounding enters. The
 * functions share no state. Bad boxes or seats are dropped silently, while a bad price gives no
 * value, so the caller has to check for both an empty list and a missing price.
 */
#include "commands/qlm_renew/qlm_renewal_rules.hpp"

#include "db/text_trim.hpp"

#include <algorithm>
#include <string_view>

namespace vornale {

namespace {

// True for empty text too, so the callers test for emptiness themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_seat_number(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || !all_digits(t)) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Leaving early keeps v from wrapping: before each step it is at most 0xFFFFFFFF, so v * 10 +
    // 9 fits in 64 bits. Otherwise a very long number could wrap round into 1..64.
    if (v > 0xFFFFFFFFull) return false;
  }
  return v >= 1 && v <= 64;
}

// Digits with an optional leading "+", read into an unsigned 64-bit number.
std::optional<std::uint64_t> unsigned_digits(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || !all_digits(t)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

CleanTargets qlm_clean_targets(const std::vector<QlmOrderTarget>& targets) {
  CleanTargets out;
  for (const auto& t : targets) {
    const std::string rabbet(trim_unicode_space(t.rabbet));
    if (rabbet.empty() || t.seats.empty()) continue;
    std::vector<std::string> kept;
    for (const auto& s : t.seats) {
      const std::string seat(trim_unicode_space(s));
      if (!is_seat_number(seat)) continue;
      if (std::find(kept.begin(), kept.end(), seat) == kept.end()) kept.push_back(seat);
    }
    if (kept.empty()) continue;
    // A box seen before gets only its new seats: {A, [1, 2]} then {A, [2, 3]} leaves one target A
    // with [1, 2, 3] and a seat_count of 3.
    auto earlier = std::find_if(out.targets.begin(), out.targets.end(),
                                [&](const QlmOrderTarget& o) { return o.rabbet == rabbet; });
    if (earlier == out.targets.end()) {
      out.targets.push_back(QlmOrderTarget{rabbet, std::move(kept)});
      continue;
    }
    for (auto& seat : kept) {
      if (std::find(earlier->seats.begin(), earlier->seats.end(), seat) == earlier->seats.end()) {
        earlier->seats.push_back(std::move(seat));
      }
    }
  }
  // Counted after merging, so a seat requested twice for one box counts once.
  for (const auto& t : out.targets) out.seat_count += t.seats.size();
  return out;
}

std::optional<std::uint64_t> qlm_price_hundredths(const std::string& price) {
  std::string_view t = trim_unicode_space(price);
  if (t.empty() || t[0] == '-') return std::nullopt;
  while (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  const auto dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1));
  // Noted before the padding below, which makes the fraction two characters long in every case;
  // this is what tells ".5" (50) from a lone "." (none).
  const bool fraction_given = !fraction.empty();
  if (fraction.size() > 2) fraction.resize(2);
  while (fraction.size() < 2) fraction.push_back('0');
  std::uint64_t units = 0;
  if (!whole.empty()) {
    auto w = unsigned_digits(whole);
    if (!w) return std::nullopt;
    units = *w;
  } else if (!fraction_given) {
    return std::nullopt;
  }
  auto f = unsigned_digits(fraction);
  if (!f) return std::nullopt;
  std::uint64_t total = 0;
  // For "12.5" the fraction is padded to "50", giving 12 * 100 + 50 = 1250; "12.349" is cut to
  // "34" and gives 1234.
  if (__builtin_mul_overflow(units, 100u, &total) || __builtin_add_overflow(total, *f, &total)) return std::nullopt;
  return total;
}

std::string qlm_money_text(std::uint64_t hundredths) {
  // The remainder needs its own leading zero: 1205 becomes "12", "." and "05".
  const std::uint64_t cents = hundredths % 100;
  return std::to_string(hundredths / 100) + "." + (cents < 10 ? "0" : "") + std::to_string(cents);
}

}  // namespace vornale
