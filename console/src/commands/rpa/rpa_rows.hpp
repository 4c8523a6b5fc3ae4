#pragma once
// Small helpers shared by the automation store's handlers: the connection under its lock and the reading of
// nullable columns into records. Records keep their keys in the order they are written (the page reads them
// in that order), and reach the page through the ordered reply path.
#include "commands/replies.hpp"
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <optional>

namespace vornale::rpa {

using Locked = Guarded<sqlite::Connection>::Lock;

// The connection's lock, or the broken-lock text.
inline Result<Locked> lock_db(AliasDb& db, const char* broken_text = ALIAS_DB_LOCKED_TEXT) {
  auto lock = db.db.lock();
  if (!lock) return fail(broken_text);
  return std::move(*lock);
}

inline OrderedJson text_or_null(const sqlite::Statement& st, int column) {
  if (st.is_null(column)) return nullptr;
  return st.text(column);
}

inline OrderedJson integer_or_null(const sqlite::Statement& st, int column) {
  if (st.is_null(column)) return nullptr;
  return st.integer(column);
}

// Every row of a statement, each made into a record by row_fn, as an array.
template <class RowFn>
Result<OrderedJson> collect(sqlite::Statement& st, RowFn row_fn) {
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto row = st.step();
    if (!row) return row.failure();
    if (!*row) return list;
    list.push_back(row_fn(st));
  }
}

// Runs a prepared statement that returns no rows.
inline Result<void> run(sqlite::Connection& c, std::string_view sql, auto&&... binds) {
  auto st = c.prepare(sql);
  if (!st) return st.failure();
  int index = 0;
  (st->bind(++index, binds), ...);
  return st->run();
}

}  // namespace vornale::rpa
