/*
 * Closes push tasks still marked running, in three updates: in-flight items, then pending items,
 * then the tasks themselves. The first two find their items through the parent's running status,
 * so the task update, which ends that status, has to come last. A failure before it leaves the
 * tasks running, and another call picks up the rest.
 */
#include "db/push_settlement.hpp"

namespace vornale {

namespace {

// The outcome of an interrupted install is unknown, so it goes to needs_review; other actions are
// marked failed.
constexpr const char* SETTLE_IN_FLIGHT = R"sql(
UPDATE drive_push_task_item
   SET status = CASE WHEN action IN ('install', 'install_apks') THEN 'needs_review' ELSE 'failed' END,
       error = CASE WHEN action IN ('install', 'install_apks') THEN ?1 ELSE ?2 END,
       finished_at = datetime('now', 'localtime')
 WHERE status IN ('transferring', 'installing')
   AND task_id IN (SELECT id FROM drive_push_task WHERE status = 'running'))sql";

constexpr const char* SETTLE_PENDING = R"sql(
UPDATE drive_push_task_item
   SET status = 'failed', error = ?1, finished_at = datetime('now', 'localtime')
 WHERE status = 'pending'
   AND task_id IN (SELECT id FROM drive_push_task WHERE status = 'running'))sql";

// Branches are tried in order: one needs_review item outweighs any successes, and a task with no
// success, even one without items, becomes failed. Two successes and one skipped item give
// partial.
constexpr const char* SETTLE_TASKS = R"sql(
UPDATE drive_push_task
   SET status = CASE
         WHEN EXISTS (SELECT 1 FROM drive_push_task_item i WHERE i.task_id = drive_push_task.id
                      AND i.status = 'needs_review') THEN 'needs_review'
         WHEN NOT EXISTS (SELECT 1 FROM drive_push_task_item i WHERE i.task_id = drive_push_task.id
                          AND i.status = 'success') THEN 'failed'
         WHEN NOT EXISTS (SELECT 1 FROM drive_push_task_item i WHERE i.task_id = drive_push_task.id
                          AND i.status IN ('failed', 'skipped', 'canceled')) THEN 'finished'
         ELSE 'partial' END,
       finished_at = COALESCE(finished_at, datetime('now', 'localtime'))
 WHERE status = 'running')sql";

}  // namespace

Result<std::int64_t> settle_push_tasks_in_flight(sqlite::Connection& db) {
  std::int64_t changed = 0;
  {
    auto st = db.prepare(SETTLE_IN_FLIGHT);
    if (!st) return st.failure();
    if (auto r = st->bind(1, PUSH_INSTALL_UNKNOWN_TEXT).bind(2, PUSH_TRANSFER_UNKNOWN_TEXT).run(); !r) return r.failure();
    changed += db.changes();
  }
  {
    auto st = db.prepare(SETTLE_PENDING);
    if (!st) return st.failure();
    if (auto r = st->bind(1, PUSH_NOT_STARTED_TEXT).run(); !r) return r.failure();
    changed += db.changes();
  }
  auto st = db.prepare(SETTLE_TASKS);
  if (!st) return st.failure();
  if (auto r = st->run(); !r) return r.failure();
  return changed;
}

}  // namespace vornale
