/*
 * Reads and writes single rows of a key-value table. Both paths create the table first, so neither
 * depends on the other having run. Writing takes a bare connection, which lets a caller combine it
 * with other statements under one lock.
 */
#include "db/app_settings.hpp"

namespace vornale {

Result<void> ensure_app_settings(sqlite::Connection& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

Result<std::optional<std::string>> read_app_setting(AliasDb& db, std::string_view key) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  sqlite::Connection& conn = **lock;
  if (auto r = ensure_app_settings(conn); !r) return r.failure();
  auto st = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!st) return st.failure();
  st->bind(1, key);
  auto row = st->step();
  if (!row) return row.failure();
  // A key without a row is a success with no value, so callers can tell it from a failed read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<void> write_app_setting(sqlite::Connection& db, std::string_view key, std::string_view value) {
  if (auto r = ensure_app_settings(db); !r) return r;
  auto st = db.prepare(
      "INSERT INTO app_settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return st.failure();
  st->bind(1, key).bind(2, value);
  return st->run();
}

}  // namespace vornale
