/*
 * Reduces a path to its comparable components.
 */
#include "db/path_text.hpp"

#include <cstdint>

namespace vornale {

std::vector<std::filesystem::path> path_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    // A leading dot stays: "./a" gives "." and "a".
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace vornale
