#pragma once
// Versions ordered by SemVer 2.0 precedence (build metadata ignored; a pre-release sorts below its release).
#include <optional>
#include <string_view>

namespace vornale {

// -1, 0 or 1; none when either text is not a SemVer version (a leading "v" is allowed).
std::optional<int> semver_compare(std::string_view a, std::string_view b);

}  // namespace vornale
