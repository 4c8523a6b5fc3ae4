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

// Steps through every row of the statement, calling `on_row()` (which returns Result<void>) for each; the first
// failure, of a step or of on_row, ends it.
template <class OnRow>
Result<void> each_row(sqlite::Statement& st, OnRow&& on_row) {
  for (;;) {
    auto row = st.step();
    if (!row) return row.failure();
    if (!*row) return {};
    if (Result<void> r = on_row(); !r) return r;
  }
}

}  // namespace vornale
