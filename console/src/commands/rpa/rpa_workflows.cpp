/*
 * Stores workflows as one row of settings plus numbered versions that hold the DSL text. The row's
 * current_version picks the version that is read and edited: saving overwrites that version in
 * place, while publishing adds the next number and moves current_version to it. Deleting only
 * stamps deleted_at, which hides the workflow from get and list but keeps its rows. Commands hold
 * the database lock until they return, and the writes that span both tables also run in a
 * transaction.
 */
#include "commands/rpa/rpa_workflows.hpp"

#include "commands/rpa/json_text_check.hpp"
#include "commands/rpa/rpa_rows.hpp"
#include "db/transaction.hpp"
#include "db/uuid.hpp"

namespace vornale {

namespace {

constexpr const char* CREATE_FAILED_TEXT = "创建失败";
constexpr const char* WORKFLOW_MISSING_TEXT = "工作流不存在";
constexpr const char* WORKFLOW_OR_VERSION_MISSING_TEXT = "工作流或版本不存在";
constexpr const char* FIRST_VERSION_NOTE = "创建";
// Counts the current version too: after publishing version 25, versions 6 to 25 stay. Versions
// named by a task are kept on top of these.
constexpr int VERSIONS_KEPT = 20;

// The order of columns is fixed by workflow_row, which reads them by position. The trailing space
// lets callers append their own WHERE clause.
constexpr const char* WORKFLOW_COLUMNS =
    "SELECT id, name, description, vars_json, jitter_json, on_step_error, max_retry, current_version, "
    "created_at, updated_at FROM rpa_workflow ";

OrderedJson workflow_row(const sqlite::Statement& st) {
  OrderedJson w = OrderedJson::object();
  w["id"] = st.text(0);
  w["name"] = st.text(1);
  w["description"] = st.text(2);
  w["varsJson"] = st.text(3);
  w["jitterJson"] = st.text(4);
  w["onStepError"] = st.text(5);
  w["maxRetry"] = st.integer(6);
  w["currentVersion"] = st.integer(7);
  w["createdAt"] = st.text(8);
  w["updatedAt"] = st.text(9);
  return w;
}

// A soft-deleted workflow is treated like one that never existed: both give a successful JSON
// null, and only a database error is a failure.
Result<OrderedJson> live_workflow(sqlite::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string(WORKFLOW_COLUMNS) + "WHERE id = ?1 AND deleted_at IS NULL");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return OrderedJson(nullptr);
  return workflow_row(*st);
}

// Covers the two texts shared by create and update. The DSL is checked separately, since an update
// does not carry one.
Result<void> check_settings(const WorkflowFields& f) {
  if (auto r = validate_json_text("vars", f.vars_json); !r) return r;
  return validate_json_text("jitter", f.jitter_json);
}

}  // namespace

// All three JSON texts are checked before the lock and the transaction, so bad input costs no
// database work.
Result<Json> rpa_workflow_create(AliasDb& db, const WorkflowFields& f, const std::string& dsl_json) {
  if (auto r = check_settings(f); !r) return r.failure();
  if (auto r = validate_json_text("dsl", dsl_json); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  // Both inserts or neither: a workflow without its version 1 could never be read or published.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  const std::string id = uuid_v4();
  // current_version is not set here, so the table's default has to agree with the version 1
  // inserted next; otherwise rpa_workflow_get_dsl would find no version for a new workflow.
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_workflow (id, name, description, vars_json, jitter_json, on_step_error, "
                        "max_retry) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        id, f.name, f.description, f.vars_json, f.jitter_json, f.on_step_error, f.max_retry);
      !r)
    return r.failure();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_workflow_version (id, workflow_id, version, dsl_json, change_note) "
                        "VALUES (?1, ?2, 1, ?3, ?4)",
                        uuid_v4(), id, dsl_json, FIRST_VERSION_NOTE);
      !r)
    return r.failure();
  if (auto r = tx->commit(); !r) return r.failure();
  // The reply is read from the table, so it includes current_version and the timestamps that the
  // insert left out.
  auto w = live_workflow(c, id);
  if (!w) return w.failure();
  if (w->is_null()) return fail(CREATE_FAILED_TEXT);
  return ordered_reply(*w);
}

// Changes the settings only; the DSL and the version number stay as they are. An unknown or
// deleted id matches no row and still answers null.
Result<Json> rpa_workflow_update(AliasDb& db, const std::string& id, const WorkflowFields& f) {
  if (auto r = check_settings(f); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_workflow SET name = ?2, description = ?3, vars_json = ?4, jitter_json = ?5, "
                        "on_step_error = ?6, max_retry = ?7, updated_at = datetime('now','localtime') "
                        "WHERE id = ?1 AND deleted_at IS NULL",
                        id, f.name, f.description, f.vars_json, f.jitter_json, f.on_step_error, f.max_retry);
      !r)
    return r.failure();
  return Json(nullptr);
}

// The deleted_at condition keeps the time of the first deletion when the command is repeated.
// Version rows stay, and tasks still show the workflow's name because their join does not look at
// deleted_at.
Result<Json> rpa_workflow_delete(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_workflow SET deleted_at = datetime('now','localtime') "
                        "WHERE id = ?1 AND deleted_at IS NULL",
                        id);
      !r)
    return r.failure();
  return Json(nullptr);
}

// Sorted by updated_at, newest first. Publishing and editing settings refresh that time;
// rpa_workflow_save_dsl does not, so saving a DSL leaves the order alone.
Result<Json> rpa_workflow_list(AliasDb& db) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(std::string(WORKFLOW_COLUMNS) + "WHERE deleted_at IS NULL ORDER BY updated_at DESC");
  if (!st) return st.failure();
  return ordered_answer(rpa::collect(*st, workflow_row));
}

Result<Json> rpa_workflow_get(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  return ordered_answer(live_workflow(**lock, id));
}

// Replaces the text of the current version without creating a new one, so a task that names this
// version number refers to the new text from then on. For an unknown id the subquery yields NULL,
// which equals no version, so nothing changes and the answer is null.
Result<Json> rpa_workflow_save_dsl(AliasDb& db, const std::string& id, const std::string& dsl_json) {
  if (auto r = validate_json_text("dsl", dsl_json); !r) return r.failure();
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_workflow_version SET dsl_json = ?2 WHERE workflow_id = ?1 AND version = "
                        "(SELECT current_version FROM rpa_workflow WHERE id = ?1)",
                        id, dsl_json);
      !r)
    return r.failure();
  return Json(nullptr);
}

// Adds a version and makes it current. Contrast rpa_workflow_save_dsl, which keeps the number and
// leaves no trace of the earlier text.
Result<Json> rpa_workflow_publish_version(AliasDb& db, const std::string& id, const std::string& dsl_json,
                                          const std::string& change_note) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = validate_json_text("dsl", dsl_json); !r) return r.failure();
  sqlite::Connection& c = **lock;
  // The number is read after the lock is taken and used before it is released, so two publishes
  // that go through this lock cannot pick the same one. It comes from current_version, not from
  // the highest stored version.
  auto next = c.prepare("SELECT current_version + 1 FROM rpa_workflow WHERE id = ?1");
  if (!next) return next.failure();
  next->bind(1, id);
  auto row = next->step();
  if (!row) return row.failure();
  if (!*row) return fail(WORKFLOW_MISSING_TEXT);
  const std::int64_t n = next->integer(0);
  // Insert, move `current_version` and apply retention together: a version that `current_version` never
  // reached would make every later publish of this workflow fail on the unique key.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_workflow_version (id, workflow_id, version, dsl_json, change_note) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        uuid_v4(), id, n, dsl_json, change_note);
      !r)
    return r.failure();
  // From here on reads of the DSL and later saves go to version n, once the commit below succeeds.
  if (auto r = rpa::run(c,
                        "UPDATE rpa_workflow SET current_version = ?2, updated_at = datetime('now','localtime') "
                        "WHERE id = ?1",
                        id, n);
      !r)
    return r.failure();
  // With n = 25 the bound is 25 - 19 = 6, so versions 1 to 5 go unless a task of this workflow
  // names them. Up to n = 20 the bound is at most 1 and nothing is deleted. Disabled tasks protect
  // their version as well, since the subquery does not look at enabled.
  if (auto r = rpa::run(c,
                        "DELETE FROM rpa_workflow_version WHERE workflow_id = ?1 AND version < ?2 AND version NOT IN "
                        "(SELECT workflow_version FROM rpa_task WHERE workflow_id = ?1)",
                        id, n - (VERSIONS_KEPT - 1));
      !r)
    return r.failure();
  if (auto r = tx->commit(); !r) return r.failure();
  // The answer is the bare new version number, not the workflow object.
  return Json(n);
}

// Newest first, each with its full DSL text. Numbers may have gaps: retention can remove version 3
// while a task keeps version 2. The workflow row is not consulted, so an unknown id gives no rows
// instead of a failure.
Result<Json> rpa_workflow_versions(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(
      "SELECT id, workflow_id, version, dsl_json, change_note, created_at FROM rpa_workflow_version "
      "WHERE workflow_id = ?1 ORDER BY version DESC");
  if (!st) return st.failure();
  st->bind(1, id);
  return ordered_answer(rpa::collect(*st, [](const sqlite::Statement& s) {
    OrderedJson v = OrderedJson::object();
    v["id"] = s.text(0);
    v["workflowId"] = s.text(1);
    v["version"] = s.integer(2);
    v["dslJson"] = s.text(3);
    v["changeNote"] = s.text(4);
    v["createdAt"] = s.text(5);
    return v;
  }));
}

// The join follows current_version to its text. A missing workflow and a missing version row both
// end in no row, which is why they share one error text; unlike rpa_workflow_get, this answers
// with a failure and not with null.
Result<Json> rpa_workflow_get_dsl(AliasDb& db, const std::string& id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(
      "SELECT v.dsl_json FROM rpa_workflow_version v JOIN rpa_workflow w ON w.id = v.workflow_id "
      "WHERE w.id = ?1 AND v.version = w.current_version");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail(WORKFLOW_OR_VERSION_MISSING_TEXT);
  return Json(st->text(0));
}

}  // namespace vornale
