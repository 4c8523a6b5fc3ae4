#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: the length must be a multiple of
// four, padding appears only at the end and only as much as needed, no white space, and the unused bits of the
// last symbol must be zero, so every byte string has exactly one accepted text.
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or a failure such as "invalid symbol '!' at offset 4".
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace vornale
