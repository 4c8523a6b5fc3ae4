/*
 * Keeps the scheduled tasks of workflows: creating, editing, listing, switching on and off, and
 * recording a firing. Reads share one joined select and one row mapper, so a task looks the same
 * from create, get and list. Writes are split by concern: an edit leaves the enabled state and
 * fire times alone, and switching or firing leaves the definition alone. The three JSON texts are
 * checked before the lock is taken.
 */
#include "commands/rpa/rpa_tasks.hpp"

#include "commands/rpa/json_text_check.hpp"
#include "commands/rpa/rpa_rows.hpp"
#include "db/uuid.hpp"

namespace vornale {

namespace {

constexpr const char* TASK_MISSING_TEXT = "任务不存在";

// The workflow's name comes through an outer join that ignores soft deletion.
constexpr const char* TASK_COLUMNS =
    "SELECT t.id, t.name, t.workflow_id, COALESCE(w.name, ''), t.workflow_version, t.targets_json, "
    "t.schedule_json, t.policy_json, t.enabled, t.next_fire_at, t.last_fired_at, t.consecutive_fails, "
    "t.disabled_reason, t.created_at, t.updated_at FROM rpa_task t LEFT JOIN rpa_workflow w ON w.id = t.workflow_id ";

// Positions follow TASK_COLUMNS, so adding or moving a column there means renumbering here. The
// enabled column is stored as 0 or 1 and goes out as a boolean; workflowName is an empty string
// when the join finds no workflow.
OrderedJson task_row(const sqlite::Statement& st) {
  OrderedJson t = OrderedJson::object();
  t["id"] = st.text(0);
  t["name"] = st.text(1);
  t["workflowId"] = st.text(2);
  t["workflowName"] = st.text(3);
  t["workflowVersion"] = st.integer(4);
  t["targetsJson"] = st.text(5);
  t["scheduleJson"] = st.text(6);
  t["policyJson"] = st.text(7);
  t["enabled"] = st.integer(8) != 0;
  t["nextFireAt"] = rpa::text_or_null(st, 9);
  t["lastFiredAt"] = rpa::text_or_null(st, 10);
  t["consecutiveFails"] = st.integer(11);
  t["disabledReason"] = rpa::text_or_null(st, 12);
  t["createdAt"] = st.text(13);
  t["updatedAt"] = st.text(14);
  return t;
}

// No matching row is a success holding JSON null, not a failure; callers must test is_null() where
// a missing task matters. TASK_COLUMNS ends in a space so that a WHERE or ORDER BY can be appended
// directly.
Result<OrderedJson> read_task(sqlite::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string(TASK_COLUMNS) + "WHERE t.id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return OrderedJson(nullptr);
  return task_row(*st);
}

// Stops at the first text that fails, so with bad targets and a bad policy only the targets are
// reported.
Result<void> check_task_texts(const TaskFields& f) {
  if (auto r = validate_json_text("targets", f.targets_json); !r) return r;
  if (auto r = validate_json_text("schedule", f.schedule_json); !r) return r;
  return validate_json_text("policy", f.policy_json);
}

}  // namespace

// Fire times, the fail count and the disabled reason are not part of the insert and start at
// whatever the table gives them.
Result<Json> rpa_task_create(AliasDb& db, const std::string& workflow_id, const TaskFields& f, bool enabled) {
  if (auto r = check_task_texts(f); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  const std::string id = uuid_v4();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_task (id, name, workflow_id, workflow_version, targets_json, schedule_json, "
                        "policy_json, enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                        id, f.name, workflow_id, f.workflow_version, f.targets_json, f.schedule_json, f.policy_json,
                        std::int64_t{enabled ? 1 : 0});
      !r)
    return r.failure();
  // Reading back adds what the insert did not have, such as the workflow's name from the join and
  // the timestamps.
  auto t = read_task(c, id);
  if (!t || t->is_null()) return fail(TASK_MISSING_TEXT);
  return ordered_reply(*t);
}

// The workflow a task belongs to cannot be changed here, only the version it names. An unknown id
// updates nothing and still answers null.
Result<Json> rpa_task_update(AliasDb& db, const std::string& id, const TaskFields& f) {
  if (auto r = check_task_texts(f); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_task SET name = ?2, workflow_version = ?3, targets_json = ?4, schedule_json = ?5, "
                        "policy_json = ?6, updated_at = datetime('now','localtime') WHERE id = ?1",
                        id, f.name, f.workflow_version, f.targets_json, f.schedule_json, f.policy_json);
      !r)
    return r.failure();
  return Json(nullptr);
}

// While it exists, a task protects the workflow version it names from the retention in
// rpa_workflow_publish_version; deleting it lifts that protection at the next publish.
Result<Json> rpa_task_delete(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock, "DELETE FROM rpa_task WHERE id = ?1", id); !r) return r.failure();
  return Json(nullptr);
}

// Sorted by last edit, newest first. Recording a firing does not touch updated_at, so it does not
// move a task up.
Result<Json> rpa_task_list(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(std::string(TASK_COLUMNS) + "ORDER BY t.updated_at DESC");
  if (!st) return st.failure();
  return ordered_answer(rpa::collect(*st, task_row));
}

Result<Json> rpa_task_get(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto t = read_task(**lock, id);
  if (!t) return Json(nullptr);  // only a broken lock fails this read
  // For an unknown id this is JSON null, passed on from read_task.
  return ordered_reply(*t);
}

// The fail count returns to 0 in both directions, so a task switched back on after 3 counted fails
// starts counting afresh. The reason is stored as given even when enabling, so the caller decides
// what stands there afterwards.
Result<Json> rpa_task_set_enabled(AliasDb& db, const std::string& id, bool enabled,
                                  const std::string& disabled_reason) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_task SET enabled = ?2, disabled_reason = ?3, consecutive_fails = 0, "
                        "updated_at = datetime('now','localtime') WHERE id = ?1",
                        id, std::int64_t{enabled ? 1 : 0}, disabled_reason);
      !r)
    return r.failure();
  return Json(nullptr);
}

// The caller computes the next time; this only stores it beside the current local time. Passing no
// value clears next_fire_at, leaving the task without a planned firing.
Result<Json> rpa_task_mark_fired(AliasDb& db, const std::string& id, const std::optional<std::string>& next_fire_at) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_task SET last_fired_at = datetime('now','localtime'), next_fire_at = ?2 "
                        "WHERE id = ?1",
                        id, next_fire_at);
      !r)
    return r.failure();
  return Json(nullptr);
}

}  // namespace vornale
