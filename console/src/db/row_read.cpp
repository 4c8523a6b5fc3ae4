/*
 * Checks a column's stored type before reading it, since a plain read turns NULL into 0 or an
 * empty text.
 */
#include "db/row_read.hpp"

namespace vornale {

namespace {

Failure column_type_failure(const sqlite::Statement& st, int column, std::string_view name) {
  return fail(std::string("Invalid column type ") + (st.is_null(column) ? "Null" : "non-integer") +
              " at index: " + std::to_string(column) + ", name: " + std::string(name));
}

}  // namespace

// Only NULL is refused; a number is accepted and read in its text form.
Result<std::string> required_text(const sqlite::Statement& st, int column, std::string_view name) {
  if (st.is_null(column)) return column_type_failure(st, column, name);
  return st.text(column);
}

Result<std::int64_t> required_integer(const sqlite::Statement& st, int column, std::string_view name) {
  if (!st.is_integer(column)) return column_type_failure(st, column, name);
  return st.integer(column);
}

}  // namespace vornale
