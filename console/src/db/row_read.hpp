#pragma once
// Strict reading of result columns: a NULL where a text is needed, or a non-integer where an integer is
// needed, fails the whole read instead of turning into an empty text or zero.
#include "db/sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vornale {

// "Invalid column type Null at index: 1, name: ip"
Result<std::string> required_text(const sqlite::Statement& st, int column, std::string_view name);
Result<std::int64_t> required_integer(const sqlite::Statement& st, int column, std::string_view name);

}  // namespace vornale
