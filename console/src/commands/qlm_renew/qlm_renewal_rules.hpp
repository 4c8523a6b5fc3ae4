#pragma once
// The renewal order's input rules, apart from any request: cleaning the requested boxes and seats, and reading
// a package price into hundredths.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

struct QlmOrderTarget {
  std::string rabbet;
  std::vector<std::string> seats;
};

struct CleanTargets {
  std::vector<QlmOrderTarget> targets;  // trimmed ids and seats, merged, in order of first appearance
  std::size_t seat_count = 0;
};

// Seats are kept when their trimmed text is "+"? followed by digits worth 1..64; the kept text is the trimmed
// text itself ("07" and "7" are two seats). Targets without an id or a kept seat drop out; a repeated id merges.
CleanTargets qlm_clean_targets(const std::vector<QlmOrderTarget>& targets);

// The price in hundredths, or none when it breaks the rules (digits past the second decimal are dropped).
std::optional<std::uint64_t> qlm_price_hundredths(const std::string& price);

// "<units>.<two digits>".
std::string qlm_money_text(std::uint64_t hundredths);

}  // namespace vornale
