/*
 * Records automation runs in three levels: a run, one row per machine in it, and the step logs of
 * each machine row. A run starts with its machine rows in one transaction, the caller then appends
 * logs and closes the machine rows, and closing the run updates the failure streak of the task it
 * belongs to. When that streak reaches the limit in the task's policy, the task is switched off.
 * The list and detail queries read the same tables back as ordered records. Each handler that
 * touches the database holds its lock until it returns.
 */
#include "commands/rpa/rpa_runs.hpp"

#include "commands/rpa/rpa_rows.hpp"
#include "db/transaction.hpp"
#include "db/uuid.hpp"

#include <algorithm>

namespace vornale {

namespace {

constexpr const char* NO_MACHINES_TEXT = "至少选择一台机器";
constexpr const char* RUN_MISSING_TEXT = "运行记录不存在";
constexpr const char* BREAKER_REASON = "连续失败熔断";
constexpr std::int64_t RUN_LIST_MAX = 200;

// The LEFT JOIN keeps runs that have no task or whose task is gone; their name becomes empty text.
// The string ends in a space because WHERE or ORDER BY is appended straight to it.
constexpr const char* RUN_COLUMNS =
    "SELECT r.id, r.task_id, COALESCE(t.name, ''), r.workflow_id, r.workflow_version, r.trigger_type, r.status, "
    "r.machine_total, r.machine_ok, r.started_at, r.finished_at, r.duration_ms "
    "FROM rpa_run r LEFT JOIN rpa_task t ON t.id = r.task_id ";
constexpr const char* RUN_MACHINE_COLUMNS =
    "SELECT id, run_id, machine_name, status, vars_json, error_summary, started_at, finished_at, duration_ms "
    "FROM rpa_run_machine ";

// The column numbers follow the order in RUN_COLUMNS, so a column added or moved there must be
// changed here too.
OrderedJson run_row(const sqlite::Statement& st) {
  OrderedJson r = OrderedJson::object();
  r["id"] = st.text(0);
  r["taskId"] = rpa::text_or_null(st, 1);
  r["taskName"] = st.text(2);
  r["workflowId"] = st.text(3);
  r["workflowVersion"] = st.integer(4);
  r["triggerType"] = st.text(5);
  r["status"] = st.text(6);
  r["machineTotal"] = st.integer(7);
  r["machineOk"] = st.integer(8);
  r["startedAt"] = st.text(9);
  r["finishedAt"] = rpa::text_or_null(st, 10);
  r["durationMs"] = rpa::integer_or_null(st, 11);
  return r;
}

OrderedJson run_machine_row(const sqlite::Statement& st) {
  OrderedJson m = OrderedJson::object();
  m["id"] = st.text(0);
  m["runId"] = st.text(1);
  m["machineName"] = st.text(2);
  m["status"] = st.text(3);
  m["varsJson"] = rpa::text_or_null(st, 4);
  m["errorSummary"] = rpa::text_or_null(st, 5);
  m["startedAt"] = rpa::text_or_null(st, 6);
  m["finishedAt"] = rpa::text_or_null(st, 7);
  m["durationMs"] = rpa::integer_or_null(st, 8);
  return m;
}

}  // namespace

// Reads the fields one after another and tests the reader once at the end, so a half-filled record
// is never returned as a success.
Result<StepLogInput> JsonRead<StepLogInput>::read(const Json& v) {
  FieldReader f(v, "StepLogInput");
  StepLogInput in;
  in.run_machine_id = f.required<std::string>("runMachineId");
  in.step_id = f.required<std::string>("stepId");
  // Leaving stepPath out gives empty text, but a stepPath that is present goes through required,
  // so a value of the wrong type is an error and is not replaced by the default.
  in.step_path = f.ok() && v.contains("stepPath") ? f.required<std::string>("stepPath") : std::string();
  in.seq = f.required<std::int64_t>("seq");
  in.type = f.required<std::string>("type");
  in.status = f.required<std::string>("status");
  // Same rule as stepPath: a missing attempt counts as the first one, 1.
  in.attempt = f.ok() && v.contains("attempt") ? f.required<std::int64_t>("attempt") : 1;
  in.started_at = f.optional<std::string>("startedAt");
  in.duration_ms = f.optional<std::int64_t>("durationMs");
  in.matched = f.optional<std::int64_t>("matched");
  in.jitter_json = f.optional<std::string>("jitterJson");
  in.error_code = f.optional<std::string>("errorCode");
  in.error_message = f.optional<std::string>("errorMessage");
  in.screenshot_path = f.optional<std::string>("screenshotPath");
  if (!f.ok()) return f.failure();
  return in;
}

// Gives the number of failures in a row after which a task is switched off, or nothing when the
// policy sets no usable limit, which leaves the breaker off.
// {"circuitBreaker":{"consecutiveFails":3}} gives 3; 0, -1, 3.0 and "3" give nothing, as does text
// that is not a JSON object.
std::optional<std::int64_t> circuit_breaker_threshold(const std::string& policy_json) {
  auto policy = parse_json_strict(policy_json);
  if (!policy || !policy->is_object()) return std::nullopt;
  auto breaker = policy->find("circuitBreaker");
  if (breaker == policy->end() || !breaker->is_object()) return std::nullopt;
  auto fails = breaker->find("consecutiveFails");
  if (fails == breaker->end()) return std::nullopt;
  // Only an integer written without fraction or exponent counts, from 1 up to the signed 64-bit maximum.
  if (fails->is_number_unsigned()) {
    const auto u = fails->get<std::uint64_t>();
    // The upper bound guards the cast: 9223372036854775808 fits the unsigned type but not the
    // signed one, so it is turned down.
    if (u >= 1 && u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (fails->is_number_integer() && fails->get<std::int64_t>() >= 1) return fails->get<std::int64_t>();
  return std::nullopt;
}

Result<Json> rpa_run_start(AliasDb& db, const RunStart& s) {
  // Tested before the lock and the transaction, so an empty list leaves no run row behind.
  if (s.machines.empty()) return fail(NO_MACHINES_TEXT);
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  // All or nothing: a run left 'running' with parts that can never finish would count against its task.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  const std::string run_id = uuid_v4();
  if (auto r = rpa::run(c,
                        "INSERT INTO rpa_run (id, task_id, workflow_id, workflow_version, trigger_type, status, "
                        "machine_total) VALUES (?1, ?2, ?3, ?4, ?5, 'running', ?6)",
                        run_id, s.task_id, s.workflow_id, s.workflow_version, s.trigger_type,
                        static_cast<std::int64_t>(s.machines.size()));
      !r)
    return r.failure();
  OrderedJson parts = OrderedJson::array();
  // Names are not compared with each other: each entry of the list gets its own row and id, and
  // machine_total above is the plain length of the list.
  for (const auto& name : s.machines) {
    const std::string id = uuid_v4();
    if (auto r = rpa::run(c,
                          "INSERT INTO rpa_run_machine (id, run_id, machine_name, status, started_at) "
                          "VALUES (?1, ?2, ?3, 'running', datetime('now','localtime'))",
                          id, run_id, name);
        !r)
      return r.failure();
    OrderedJson m = OrderedJson::object();
    m["id"] = id;
    m["runId"] = run_id;
    m["machineName"] = name;
    m["status"] = "running";
    // The reply carries startedAt as null although the row has just been given a time by SQLite;
    // the stored value is seen through rpa_run_detail.
    for (const char* k : {"varsJson", "errorSummary", "startedAt", "finishedAt", "durationMs"}) m[k] = nullptr;
    parts.push_back(std::move(m));
  }
  // The ids are handed out only after the commit succeeds, so a caller never holds the id of a run
  // that was not stored.
  if (auto r = tx->commit(); !r) return r.failure();
  OrderedJson reply = OrderedJson::object();
  reply["runId"] = run_id;
  reply["machines"] = std::move(parts);
  return ordered_reply(reply);
}

// Closes one machine row and nothing else. The run's own status and its count of good machines
// change only through rpa_run_finish.
Result<Json> rpa_run_machine_finish(AliasDb& db, const std::string& run_machine_id, const std::string& status,
                                    const std::string& error_summary, std::int64_t duration_ms) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE rpa_run_machine SET status = ?2, error_summary = ?3, duration_ms = ?4, "
                        "finished_at = datetime('now','localtime') WHERE id = ?1",
                        run_machine_id, status, error_summary, duration_ms);
      !r)
    return r.failure();
  return Json(nullptr);
}

// Closes the run, updates the failure streak of its task, then decides whether to switch the task
// off. The order matters: the streak is read back after the update, so it already includes this
// run.
Result<Json> rpa_run_finish(AliasDb& db, const std::string& run_id, const std::string& status,
                            std::int64_t machine_ok, std::int64_t duration_ms) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  if (auto r = rpa::run(c,
                        "UPDATE rpa_run SET status = ?2, machine_ok = ?3, duration_ms = ?4, "
                        "finished_at = datetime('now','localtime') WHERE id = ?1",
                        run_id, status, machine_ok, duration_ms);
      !r)
    return r.failure();
  // A partly failed run lengthens the streak just as a failed one does; any other status text sets
  // it back to 0.
  const bool counts_as_failure = status == "failed" || status == "partial";
  // For a run without a task the subquery gives NULL, and id = NULL matches no row, so no task is
  // changed.
  if (auto r = rpa::run(c,
                        "UPDATE rpa_task SET consecutive_fails = CASE WHEN ?2 THEN consecutive_fails + 1 ELSE 0 END "
                        "WHERE id = (SELECT task_id FROM rpa_run WHERE id = ?1)",
                        run_id, std::int64_t{counts_as_failure ? 1 : 0});
      !r)
    return r.failure();
  auto task = c.prepare(
      "SELECT t.id, t.consecutive_fails, t.policy_json, t.enabled FROM rpa_task t JOIN rpa_run r "
      "ON r.task_id = t.id WHERE r.id = ?1");
  if (!task) return task.failure();
  task->bind(1, run_id);
  auto row = task->step();
  if (!row) return row.failure();
  // No row means the run has no existing task. A task that is already disabled is left as it is,
  // so its present disabled_reason is not overwritten.
  if (!*row || task->integer(3) == 0) return Json(nullptr);
  const std::string task_id = task->text(0);
  const std::int64_t fails = task->integer(1);
  const auto threshold = circuit_breaker_threshold(task->text(2));
  // With a limit of 3, the second failure in a row gives 2 < 3 and returns, while the third gives
  // 3 < 3, which is false, and the task is disabled. A run that resets the streak to 0 cannot trip
  // it, as the limit is at least 1.
  if (!threshold || fails < *threshold) return Json(nullptr);
  if (auto r = rpa::run(c,
                        "UPDATE rpa_task SET enabled = 0, disabled_reason = ?2, "
                        "updated_at = datetime('now','localtime') WHERE id = ?1",
                        task_id, BREAKER_REASON);
      !r)
    return r.failure();
  return Json(nullptr);
}

// Stores the batch in one transaction and answers how many entries it held. An empty batch answers
// 0 without waiting for the lock, and a failure on one entry returns before the commit.
Result<Json> rpa_step_log_append(AliasDb& db, const std::vector<StepLogInput>& logs) {
  if (logs.empty()) return Json(0);
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  // Prepared once and reused for the whole batch. An entry without a start time gets the current
  // local time through COALESCE.
  auto st = c.prepare(
      "INSERT INTO rpa_step_log (run_machine_id, step_id, step_path, seq, type, status, attempt, started_at, "
      "duration_ms, matched, jitter_json, error_code, error_message, screenshot_path) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, COALESCE(?8, datetime('now','localtime')), ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!st) return st.failure();
  auto bind_int = [&](int i, const std::optional<std::int64_t>& v) {
    if (v) st->bind(i, *v);
    else st->bind_null(i);
  };
  for (const auto& l : logs) {
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset,
    // so this must come before the binds.
    st->reset();
    st->bind(1, l.run_machine_id).bind(2, l.step_id).bind(3, l.step_path).bind(4, l.seq);
    st->bind(5, l.type).bind(6, l.status).bind(7, l.attempt).bind(8, l.started_at);
    bind_int(9, l.duration_ms);
    bind_int(10, l.matched);
    st->bind(11, l.jitter_json).bind(12, l.error_code).bind(13, l.error_message).bind(14, l.screenshot_path);
    if (auto r = st->run(); !r) return r.failure();
  }
  if (auto r = tx->commit(); !r) return r.failure();
  return Json(static_cast<std::int64_t>(logs.size()));
}

Result<Json> rpa_run_list(AliasDb& db, std::int64_t limit) {
  // 0 or -5 becomes 1 and 1000 becomes 200. The lower bound matters because SQLite takes a
  // negative LIMIT as no limit at all.
  limit = std::clamp<std::int64_t>(limit, 1, RUN_LIST_MAX);
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare(std::string(RUN_COLUMNS) + "ORDER BY r.started_at DESC LIMIT ?1");
  if (!st) return st.failure();
  st->bind(1, limit);
  return ordered_answer(rpa::collect(*st, run_row));
}

// Both queries run under one lock, so the run and its machine rows are not changed in between by
// another handler here.
Result<Json> rpa_run_detail(AliasDb& db, const std::string& run_id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  auto run = c.prepare(std::string(RUN_COLUMNS) + "WHERE r.id = ?1");
  if (!run) return run.failure();
  run->bind(1, run_id);
  auto row = run->step();
  if (!row) return row.failure();
  // An unknown run is an error, whereas rpa_step_logs answers an empty list for an unknown machine
  // row.
  if (!*row) return fail(RUN_MISSING_TEXT);
  OrderedJson reply = OrderedJson::object();
  reply["run"] = run_row(*run);
  auto machines = c.prepare(std::string(RUN_MACHINE_COLUMNS) + "WHERE run_id = ?1 ORDER BY machine_name ASC");
  if (!machines) return machines.failure();
  machines->bind(1, run_id);
  auto list = rpa::collect(*machines, run_machine_row);
  if (!list) return list.failure();
  reply["machines"] = std::move(*list);
  return ordered_reply(reply);
}

Result<Json> rpa_step_logs(AliasDb& db, const std::string& run_machine_id) {
  auto lock = rpa::lock_db(db);
  if (!lock) return lock.failure();
  // Retries follow the step they repeat: seq 4 attempt 1, seq 4 attempt 2, then seq 5 attempt 1.
  auto st = (*lock)->prepare(
      "SELECT id, run_machine_id, step_id, step_path, seq, type, status, attempt, started_at, duration_ms, matched, "
      "jitter_json, error_code, error_message, screenshot_path FROM rpa_step_log WHERE run_machine_id = ?1 "
      "ORDER BY seq ASC, attempt ASC");
  if (!st) return st.failure();
  st->bind(1, run_machine_id);
  return ordered_answer(rpa::collect(*st, [](const sqlite::Statement& s) {
    OrderedJson l = OrderedJson::object();
    l["id"] = s.integer(0);
    l["runMachineId"] = s.text(1);
    l["stepId"] = s.text(2);
    l["stepPath"] = s.text(3);
    l["seq"] = s.integer(4);
    l["type"] = s.text(5);
    l["status"] = s.text(6);
    l["attempt"] = s.integer(7);
    l["startedAt"] = s.text(8);
    // Null is kept apart from 0, so a step with no measured duration does not look like one that
    // took no time.
    l["durationMs"] = rpa::integer_or_null(s, 9);
    l["matched"] = rpa::integer_or_null(s, 10);
    l["jitterJson"] = rpa::text_or_null(s, 11);
    l["errorCode"] = rpa::text_or_null(s, 12);
    l["errorMessage"] = rpa::text_or_null(s, 13);
    l["screenshotPath"] = rpa::text_or_null(s, 14);
    return l;
  }));
}

}  // namespace vornale
