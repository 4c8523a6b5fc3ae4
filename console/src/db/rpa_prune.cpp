/*
 * Prunes run history by first collecting the ids of doomed runs in a temporary table, then
 * deleting from the bottom up: step logs, machine rows, runs. Logs are found through machine rows,
 * so that order is what keeps the lookups working. AI messages go last, by age alone.
 */
#include "db/rpa_prune.hpp"

namespace vornale {

namespace {

// The table lives as long as the connection, so a later pass finds it again and must empty it
// first.
constexpr const char* CREATE_PRUNED = "CREATE TEMP TABLE IF NOT EXISTS rpa_pruned_runs (id TEXT PRIMARY KEY)";
constexpr const char* CLEAR_PRUNED = "DELETE FROM rpa_pruned_runs";
constexpr const char* PICK_OLD_RUNS =
    "INSERT OR IGNORE INTO rpa_pruned_runs(id) "
    "SELECT id FROM rpa_run WHERE started_at < datetime('now','localtime','-30 days')";
// Rows are numbered per task from the newest, ids breaking ties: with 53 runs, numbers 51 to 53
// are picked. Runs without a task go by age only, and OR IGNORE absorbs a run already picked as
// old.
constexpr const char* PICK_SURPLUS_RUNS =
    "INSERT OR IGNORE INTO rpa_pruned_runs(id) "
    "SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY task_id ORDER BY started_at DESC, id DESC) AS rn "
    "FROM rpa_run WHERE task_id IS NOT NULL) WHERE rn > 50";
constexpr const char* DELETE_STEP_LOGS =
    "DELETE FROM rpa_step_log WHERE run_machine_id IN "
    "(SELECT id FROM rpa_run_machine WHERE run_id IN (SELECT id FROM rpa_pruned_runs))";
constexpr const char* DELETE_RUN_MACHINES =
    "DELETE FROM rpa_run_machine WHERE run_id IN (SELECT id FROM rpa_pruned_runs)";
constexpr const char* DELETE_RUNS = "DELETE FROM rpa_run WHERE id IN (SELECT id FROM rpa_pruned_runs)";
constexpr const char* DELETE_AI_MESSAGES =
    "DELETE FROM rpa_ai_message WHERE created_at < datetime('now','localtime','-14 days')";

Result<std::int64_t> run_counted(sqlite::Connection& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  if (auto r = st->run(); !r) return r.failure();
  return db.changes();
}

}  // namespace

Result<PruneCounts> rpa_history_prune(sqlite::Connection& db) {
  PruneCounts counts;
  for (const char* sql : {CREATE_PRUNED, CLEAR_PRUNED, PICK_OLD_RUNS, PICK_SURPLUS_RUNS}) {
    if (auto r = run_counted(db, sql); !r) return r.failure();
  }
  auto steps = run_counted(db, DELETE_STEP_LOGS);
  if (!steps) return steps.failure();
  counts.step_logs_deleted = *steps;
  if (auto r = run_counted(db, DELETE_RUN_MACHINES); !r) return r.failure();
  auto runs = run_counted(db, DELETE_RUNS);
  if (!runs) return runs.failure();
  counts.runs_deleted = *runs;
  auto messages = run_counted(db, DELETE_AI_MESSAGES);
  if (!messages) return messages.failure();
  counts.ai_messages_deleted = *messages;
  return counts;
}

}  // namespace vornale
