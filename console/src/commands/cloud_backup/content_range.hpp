#pragma once
// The numbers of a box's download answer: Content-Length and Content-Range values as the box writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

// A decimal unsigned 64-bit number, digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Without the spaces and tabs at both ends.
std::string_view trim_ascii_space(std::string_view s);

// The total a Content-Range states after its last "/" ("*" and anything else: none).
std::optional<std::uint64_t> content_range_total(const std::string& value);

// The first byte position of "bytes K-…".
std::optional<std::uint64_t> content_range_start(const std::string& value);

}  // namespace vornale
