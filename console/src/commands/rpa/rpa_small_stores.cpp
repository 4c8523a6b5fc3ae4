/*
 * Serves the page's commands on four small tables (machine groups, remembered selectors, app
 * aliases, settings) and one on-demand pruning pass. Each command takes the database lock first
 * and holds it until it returns, so a lookup and the write that depends on it see the same rows.
 * JSON texts from the page are validated before the lock is taken, and a rejected text leaves the
 * table untouched. Stored JSON goes back to the page as text, not as a parsed value.
 */
#include "commands/rpa/rpa_small_stores.hpp"

#include "commands/rpa/json_text_check.hpp"
#include "commands/rpa/rpa_rows.hpp"
#include "db/rpa_prune.hpp"
#include "db/uuid.hpp"

namespace vornale {

namespace {

// Tells the user to save the model connection through the model settings instead; rpa_setting_set
// answers with it for the two reserved keys.
constexpr const char* AI_SETTING_REFUSED_TEXT = "模型连接请通过模型设置保存";

// Steps an already bound select once and keeps three outcomes apart: a failed step is a failure,
// no row is an empty optional, and a row gives its first column. The upserts need that split,
// because an empty optional means insert while a failure must stop the command.
Result<std::optional<std::string>> lookup_id(sqlite::Statement& st) {
  auto row = st.step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

// Columns are read by position, so both selects that use this must list id, name, machines_json,
// created_at, updated_at in exactly this order.
OrderedJson group_row(const sqlite::Statement& s) {
  OrderedJson g = OrderedJson::object();
  g["id"] = s.text(0);
  g["name"] = s.text(1);
  g["machinesJson"] = s.text(2);
  g["createdAt"] = s.text(3);
  g["updatedAt"] = s.text(4);
  return g;
}

}  // namespace

// The insert leaves created_at and updated_at to the table, so the new row is read back under the
// same lock to answer with the values really stored.
Result<Json> rpa_group_create(AliasDb& db, const std::string& name, const std::string& machines_json) {
  if (auto r = validate_json_text("machines", machines_json); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  const std::string id = uuid_v4();
  if (auto r = rpa::run(c, "INSERT INTO rpa_machine_group (id, name, machines_json) VALUES (?1, ?2, ?3)", id, name,
                        machines_json);
      !r)
    return r.failure();
  auto st = c.prepare("SELECT id, name, machines_json, created_at, updated_at FROM rpa_machine_group WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto groups = rpa::collect(*st, group_row);
  if (!groups) return groups.failure();
  if (groups->empty()) return fail("no row");  // cannot happen under the lock; keeps the read honest
  return ordered_reply((*groups)[0]);
}

Result<Json> rpa_group_list(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(
      "SELECT id, name, machines_json, created_at, updated_at FROM rpa_machine_group ORDER BY name");
  if (!st) return st.failure();
  return ordered_answer(rpa::collect(*st, group_row));
}

// An id that matches no group deletes nothing and still answers null, so repeating a delete is
// harmless.
Result<Json> rpa_group_delete(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock, "DELETE FROM rpa_machine_group WHERE id = ?1", id); !r) return r.failure();
  return Json(nullptr);
}

// An entry is identified by app_pkg, kind and name together. Saving the same three again replaces
// payload and source but keeps the id, hit_count and last_hit_at, so a relearned selector does not
// lose its ranking in the list.
Result<Json> rpa_selector_memory_upsert(AliasDb& db, const std::optional<std::string>& app_pkg,
                                        const std::string& kind, const std::string& name,
                                        const std::string& payload_json, const std::string& source) {
  if (auto r = validate_json_text("payload", payload_json); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  // IS rather than = matters for app_pkg: in SQL, NULL = NULL is not true, so with = an entry
  // without an app would never be found and each save would add another row.
  auto find = c.prepare("SELECT id FROM rpa_selector_memory WHERE app_pkg IS ?1 AND kind = ?2 AND name = ?3");
  if (!find) return find.failure();
  find->bind(1, app_pkg).bind(2, kind).bind(3, name);
  auto found = lookup_id(*find);
  if (!found) return found.failure();
  // One star reaches the optional, two reach the id inside it; a failed lookup has already
  // returned above.
  if (*found) {
    if (auto r = rpa::run(c, "UPDATE rpa_selector_memory SET payload_json = ?2, source = ?3 WHERE id = ?1", **found,
                          payload_json, source);
        !r)
      return r.failure();
    return Json(**found);
  }
  const std::string id = uuid_v4();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_selector_memory (id, app_pkg, kind, name, payload_json, source) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        id, app_pkg, kind, name, payload_json, source);
      !r)
    return r.failure();
  return Json(id);
}

// The increment happens inside the statement, so no count is read out and written back. An unknown
// id changes nothing and answers null.
Result<Json> rpa_selector_memory_hit(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_selector_memory SET hit_count = hit_count + 1, "
                        "last_hit_at = datetime('now','localtime') WHERE id = ?1",
                        id);
      !r)
    return r.failure();
  return Json(nullptr);
}

// With an app given, its own entries come back together with those bound to no app. Without one,
// both conditions come down to app_pkg being NULL, so only the unbound entries are listed. The
// most often hit come first; equal counts have no fixed order.
Result<Json> rpa_selector_memory_list(AliasDb& db, const std::optional<std::string>& app_pkg) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(
      "SELECT id, app_pkg, kind, name, payload_json, source, hit_count, last_hit_at, created_at "
      "FROM rpa_selector_memory WHERE app_pkg IS ?1 OR app_pkg IS NULL ORDER BY hit_count DESC");
  if (!st) return st.failure();
  st->bind(1, app_pkg);
  return ordered_answer(rpa::collect(*st, [](const sqlite::Statement& s) {
    OrderedJson m = OrderedJson::object();
    m["id"] = s.text(0);
    m["appPkg"] = rpa::text_or_null(s, 1);
    m["kind"] = s.text(2);
    m["name"] = s.text(3);
    m["payloadJson"] = s.text(4);
    m["source"] = s.text(5);
    m["hitCount"] = s.integer(6);
    m["lastHitAt"] = rpa::text_or_null(s, 7);
    m["createdAt"] = s.text(8);
    return m;
  }));
}

// The alias is the lookup key: a known one keeps its row id and gets the new pkg and source, an
// unknown one gets a fresh row.
Result<Json> rpa_app_alias_upsert(AliasDb& db, const std::string& alias, const std::string& pkg,
                                  const std::string& source) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  auto find = c.prepare("SELECT id FROM rpa_app_alias WHERE alias = ?1");
  if (!find) return find.failure();
  find->bind(1, alias);
  auto found = lookup_id(*find);
  if (!found) return found.failure();
  // Only the chosen branch runs, so a new id is generated just for the insert.
  const auto r = *found ? rpa::run(c, "UPDATE rpa_app_alias SET pkg = ?2, source = ?3 WHERE id = ?1", **found, pkg,
                                   source)
                        : rpa::run(c, "INSERT INTO rpa_app_alias (id, alias, pkg, source) VALUES (?1, ?2, ?3, ?4)",
                                   uuid_v4(), alias, pkg, source);
  if (!r) return r.failure();
  return Json(nullptr);
}

Result<Json> rpa_app_alias_list(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare("SELECT alias, pkg FROM rpa_app_alias ORDER BY alias");
  if (!st) return st.failure();
  // Each alias goes out as a two-element array, [alias, pkg], not as an object with keys; the page
  // must read it by position.
  return ordered_answer(
      rpa::collect(*st, [](const sqlite::Statement& s) { return OrderedJson::array({s.text(0), s.text(1)}); }));
}

// Null means the key has no row. A stored value comes back as a string holding JSON text, which
// the caller still has to parse. Reading is open for every key, including the two that
// rpa_setting_set refuses.
Result<Json> rpa_setting_get(AliasDb& db, const std::string& key) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare("SELECT value_json FROM rpa_setting WHERE key = ?1");
  if (!st) return st.failure();
  st->bind(1, key);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return Json(nullptr);
  return Json(st->text(0));
}

Result<Json> rpa_setting_set(AliasDb& db, const std::string& key, const std::string& value_json) {
  // Checked ahead of the JSON validation, so these two keys get the refusal text whatever value is
  // sent.
  if (key == AI_CONFIG_KEY || key == AI_KEY_BINDING_KEY) return fail(AI_SETTING_REFUSED_TEXT);
  if (auto r = validate_json_text("value", value_json); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  // One statement covers both cases: a new key is inserted, a known one takes the offered value
  // (excluded is the row that failed to insert) and a fresh updated_at.
  if (auto r = rpa::run(**lock,
                        "INSERT INTO rpa_setting (key, value_json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                        "value_json = excluded.value_json, updated_at = datetime('now','localtime')",
                        key, value_json);
      !r)
    return r.failure();
  return Json(nullptr);
}

// The lock is held for the whole pruning pass, so other commands that take it wait until the
// counts are in.
Result<Json> rpa_cleanup(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto counts = rpa_history_prune(**lock);
  if (!counts) return counts.failure();
  OrderedJson reply = OrderedJson::object();
  reply["runsDeleted"] = counts->runs_deleted;
  reply["stepLogsDeleted"] = counts->step_logs_deleted;
  reply["aiMessagesDeleted"] = counts->ai_messages_deleted;
  return ordered_reply(reply);
}

}  // namespace vornale
