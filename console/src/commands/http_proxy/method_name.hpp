#pragma once
// A request method as the pages may spell it: upper-cased in full Unicode (so "ſ" becomes "S" and "ß" "SS"),
// then it must be an HTTP token.
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* INVALID_METHOD_TEXT = "invalid HTTP method";

// The upper-cased method, or INVALID_METHOD_TEXT.
Result<std::string> http_method_from(std::string_view text);

}  // namespace vornale
