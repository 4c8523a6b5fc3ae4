#pragma once
// The main database connection, shared by every subsystem that keeps records in it. Users hold the lock only
// for their own statements; a lock left broken by a failed holder is reported as "database is locked".
#include "db/sqlite.hpp"
#include "support/guarded.hpp"

#include <utility>

namespace vornale {

inline constexpr const char* MAIN_DB_FILE = "pelloro-console.sqlite3";
inline constexpr const char* ALIAS_DB_LOCKED_TEXT = "database is locked";

struct AliasDb {
  explicit AliasDb(sqlite::Connection conn) : db(std::move(conn)) {}
  Guarded<sqlite::Connection> db;
};

}  // namespace vornale
