/*
 * Lists, writes and deletes per-container names in two tables through one set of helpers. A
 * NameTable carries the SQL and the reply key of one table, and the public functions pick ALIASES
 * or REMARKS, take the database lock and hand the locked connection to a helper. The helpers do no
 * locking themselves, so they must be called with the lock held. Failures travel back as Result
 * values. The alias and remark functions differ in when they check their input and whether a
 * delete trims its id.
 */
#include "commands/aliases/device_names.hpp"

#include "db/row_read.hpp"
#include "db/text_trim.hpp"

namespace vornale {

namespace {

// The two tables differ only in their names: aliases keep `name`, remarks keep `remark`.
struct NameTable {
  // Must select id, value and time in that order, because list_names reads the columns by position
  // 0, 1 and 2.
  const char* list_sql;
  // Binds ?1 to the id and ?2 to the value; the conflict clause needs container_id to be unique
  // and keeps one row per container.
  const char* upsert_sql;
  // Binds ?1 to the id and yields the time as column 0.
  const char* updated_at_sql;
  const char* value_key;  // the reply's key for the value
};

// The times are text like "2024-05-01 09:30:00", whose text order is also time order, so DESC puts
// the newest first. They have whole seconds, so rows written within the same second have no fixed
// order between them.
const NameTable ALIASES = {
    "SELECT container_id, name, updated_at FROM device_aliases ORDER BY updated_at DESC",
    "INSERT INTO device_aliases (container_id, name, updated_at) VALUES (?1, ?2, datetime('now', 'localtime')) "
    "ON CONFLICT(container_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at",
    "SELECT updated_at FROM device_aliases WHERE container_id = ?1",
    "name",
};

const NameTable REMARKS = {
    "SELECT container_id, remark, updated_at FROM device_remarks ORDER BY updated_at DESC",
    "INSERT INTO device_remarks (container_id, remark, updated_at) VALUES (?1, ?2, datetime('now', 'localtime')) "
    "ON CONFLICT(container_id) DO UPDATE SET remark = excluded.remark, updated_at = excluded.updated_at",
    "SELECT updated_at FROM device_remarks WHERE container_id = ?1",
    "remark",
};

// Builds the record for both the list and the set replies, so the two shapes stay alike. A missing
// time becomes JSON null rather than a missing key.
OrderedJson name_record(const std::string& container_id, const char* value_key, const std::string& value,
                        const std::optional<std::string>& updated_at) {
  OrderedJson r = OrderedJson::object();
  r["containerId"] = container_id;
  r[value_key] = value;
  r["updatedAt"] = updated_at ? OrderedJson(*updated_at) : OrderedJson(nullptr);
  return r;
}

// A row without a readable id or value fails the whole listing, whereas a null time is accepted.
Result<OrderedJson> list_names(sqlite::Connection& db, const NameTable& t) {
  auto st = db.prepare(t.list_sql);
  if (!st) return st.failure();
  OrderedJson out = OrderedJson::array();
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    auto id = required_text(*st, 0, "container_id");
    if (!id) return id.failure();
    auto value = required_text(*st, 1, t.value_key);
    if (!value) return value.failure();
    out.push_back(name_record(*id, t.value_key, *value, st->text_or_null(2)));
    return {};
  });
  // On failure the rows already gathered in `out` are dropped; no partial list is returned.
  if (!rows_read) return rows_read.failure();
  return out;
}

// The upsert and the read-back of the stored time, under one lock.
Result<OrderedJson> set_name(sqlite::Connection& db, const NameTable& t, const std::string& id,
                             const std::string& value) {
  // The time is computed by SQLite inside the upsert, so it has to be read back for the reply. The
  // value is not read again: the reply repeats the text that was bound.
  auto upsert = db.prepare(t.upsert_sql);
  if (!upsert) return upsert.failure();
  upsert->bind(1, id).bind(2, value);
  if (auto r = upsert->run(); !r) return r.failure();
  auto st = db.prepare(t.updated_at_sql);
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  // No row gives a null updatedAt instead of an error.
  return name_record(id, t.value_key, value, *row ? st->text_or_null(0) : std::nullopt);
}

// An id that has no row deletes nothing, which SQL does not treat as an error.
Result<void> delete_name(sqlite::Connection& db, const char* sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, id);
  return st->run();
}

}  // namespace

Result<OrderedJson> list_device_aliases(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  return list_names(**lock, ALIASES);
}

Result<OrderedJson> set_device_alias(AliasDb& db, const std::string& container_id, const std::string& name) {
  // Trimmed copies are what gets stored and returned: " box-1 " becomes "box-1". When both
  // arguments are blank, the id is reported first.
  const std::string id(trim_unicode_space(container_id));
  const std::string value(trim_unicode_space(name));
  if (id.empty()) return fail(CONTAINER_ID_REQUIRED_TEXT);
  if (value.empty()) return fail(ALIAS_NAME_REQUIRED_TEXT);
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  // `lock` lives until the return is complete, so the write and the read-back both happen before
  // another holder can change the row.
  return set_name(**lock, ALIASES, id, value);
}

Result<void> delete_device_alias(AliasDb& db, const std::string& container_id) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  return delete_name(**lock, "DELETE FROM device_aliases WHERE container_id = ?1", container_id);
}

Result<OrderedJson> list_device_remarks(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  return list_names(**lock, REMARKS);
}

Result<OrderedJson> set_device_remark(AliasDb& db, const std::string& container_id, const std::string& remark) {
  // Taken before the checks, unlike in set_device_alias; moving it down would change which error a
  // caller gets when the lock is broken and the id is blank.
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  const std::string id(trim_unicode_space(container_id));
  const std::string value(trim_unicode_space(remark));
  if (id.empty()) return fail(CONTAINER_ID_REQUIRED_TEXT);
  if (value.empty()) return fail(REMARK_REQUIRED_TEXT);
  return set_name(**lock, REMARKS, id, value);
}

Result<void> delete_device_remark(AliasDb& db, const std::string& container_id) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_NAMES_TEXT);
  // A view is enough here, as container_id outlives the call.
  const std::string_view id = trim_unicode_space(container_id);
  if (id.empty()) return fail(CONTAINER_ID_REQUIRED_TEXT);
  return delete_name(**lock, "DELETE FROM device_remarks WHERE container_id = ?1", id);
}

}  // namespace vornale
