#pragma once
// Percent-escapes of URL paths.
#include <string>
#include <string_view>

namespace vornale {

// Decodes "%hh" escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// Escapes every byte outside A-Z a-z 0-9 and "-._~/" (a path keeps its slashes).
std::string percent_encode_path(std::string_view text);

}  // namespace vornale
