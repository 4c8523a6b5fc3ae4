/*
 * Keeps a library of named gestures in the rpa_gesture table, with the trimmed name acting as a
 * second key beside the id. Each handler takes the database lock and holds it until it returns, so
 * the name lookups in create and rename and the writes that follow them happen under one lock.
 * Creating under a name already in use replaces that gesture's payload, while renaming onto
 * another gesture's name is refused. Failures come back as results, and the writes other than
 * create answer null.
 */
#include "commands/rpa/rpa_gestures.hpp"

#include "commands/rpa/json_text_check.hpp"
#include "commands/rpa/rpa_rows.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"

namespace vornale {

namespace {

constexpr const char* PAYLOAD_LABEL = "手势资产";
constexpr const char* NAME_EMPTY_TEXT = "手势名不能为空";
constexpr const char* NAME_TOO_LONG_TEXT = "手势名最多 50 字";
constexpr const char* NAME_TAKEN_TEXT = "已有同名手势";
constexpr std::size_t NAME_MAX_CHARS = 50;

// Code points in a UTF-8 text (continuation bytes are not counted).
std::size_t code_points(std::string_view s) {
  // Counts the bytes that start a character, those whose top two bits are not 10. For "é", bytes
  // C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not, giving 1.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<Json> rpa_gesture_list(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(
      "SELECT id, name, source, payload_json, source_device, use_count, last_used_at, created_at, updated_at "
      "FROM rpa_gesture ORDER BY created_at DESC, name ASC");
  if (!st) return st.failure();
  return ordered_answer(rpa::collect(*st, [](const sqlite::Statement& s) {
    OrderedJson g = OrderedJson::object();
    g["id"] = s.text(0);
    g["name"] = s.text(1);
    g["source"] = s.text(2);
    g["payloadJson"] = s.text(3);
    g["sourceDevice"] = s.text(4);
    g["useCount"] = s.integer(5);
    // A null column is kept as null here, so the page can tell a gesture with no recorded use from
    // one with a time.
    g["lastUsedAt"] = rpa::text_or_null(s, 6);
    g["createdAt"] = s.text(7);
    g["updatedAt"] = s.text(8);
    return g;
  }));
}

// Creates or overwrites by name, and answers the id in both cases, so the caller cannot tell from
// the reply which one happened. The payload and the name are checked before the lock is taken, and
// a bad payload is reported ahead of a bad name.
Result<Json> rpa_gesture_create(AliasDb& db, const std::string& name, const std::string& payload_json,
                                const std::optional<std::string>& source_device) {
  if (auto r = validate_json_text(PAYLOAD_LABEL, payload_json); !r) return r.failure();
  const std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return fail(NAME_EMPTY_TEXT);
  // Measured in characters after trimming: 50 Chinese characters pass although they take 150
  // bytes, and 51 fail.
  if (code_points(trimmed) > NAME_MAX_CHARS) return fail(NAME_TOO_LONG_TEXT);
  const std::string device = source_device.value_or("");
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  auto existing = c.prepare("SELECT id FROM rpa_gesture WHERE name = ?1");
  if (!existing) return existing.failure();
  existing->bind(1, trimmed);
  auto row = existing->step();
  if (!row) return row.failure();
  // The existing row keeps its id, source, use count and creation time; only the payload, the
  // device and updated_at change, so references to the id stay valid.
  if (*row) {
    const std::string id = existing->text(0);
    if (auto r = rpa::run(c,
                          "UPDATE rpa_gesture SET payload_json = ?2, source_device = ?3, "
                          "updated_at = datetime('now','localtime') WHERE id = ?1",
                          id, payload_json, device);
        !r)
      return r.failure();
    return Json(id);
  }
  const std::string id = uuid_v4();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_gesture (id, name, source, payload_json, source_device) "
                        "VALUES (?1, ?2, 'macro', ?3, ?4)",
                        id, trimmed, payload_json, device);
      !r)
    return r.failure();
  return Json(id);
}

Result<Json> rpa_gesture_rename(AliasDb& db, const std::string& id, const std::string& name) {
  const std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return fail(NAME_EMPTY_TEXT);
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  // Leaving out the gesture's own id lets it be renamed to the name it already has, which would
  // otherwise count as taken.
  auto taken = c.prepare("SELECT 1 FROM rpa_gesture WHERE name = ?1 AND id <> ?2");
  if (!taken) return taken.failure();
  taken->bind(1, trimmed).bind(2, id);
  auto row = taken->step();
  if (!row) return row.failure();
  if (*row) return fail(NAME_TAKEN_TEXT);
  // An id that matches no row changes nothing and still answers null; the same goes for the delete
  // and the use counter below.
  if (auto r = rpa::run(c,
                        "UPDATE rpa_gesture SET name = ?2, updated_at = datetime('now','localtime') WHERE id = ?1", id,
                        trimmed);
      !r)
    return r.failure();
  return Json(nullptr);
}

Result<Json> rpa_gesture_delete(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock, "DELETE FROM rpa_gesture WHERE id = ?1", id); !r) return r.failure();
  return Json(nullptr);
}

Result<Json> rpa_gesture_mark_used(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  // The addition is done inside SQL, so no count is read out first. updated_at is left alone:
  // using a gesture is not an edit.
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_gesture SET use_count = use_count + 1, last_used_at = datetime('now','localtime') "
                        "WHERE id = ?1",
                        id);
      !r)
    return r.failure();
  return Json(nullptr);
}

}  // namespace vornale
