#pragma once
// The grammar check every JSON-text argument of the automation store passes before it is stored. The text is
// kept byte for byte afterwards, so this only reads: strict RFC 8259, one value, white space around it, at
// most 127 levels of nesting. Faults read "<label> 不是合法 JSON: <what> at line L column C".
#include "support/result.hpp"

#include <string_view>

namespace vornale {

inline constexpr int JSON_TEXT_MAX_NESTING = 127;

Result<void> validate_json_text(std::string_view label, std::string_view text);

// The fault alone ("trailing characters at line 1 column 3"), or nothing for a well-formed text.
std::string json_text_fault(std::string_view text);

}  // namespace vornale
