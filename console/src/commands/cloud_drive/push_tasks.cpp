/*
 * Serves the page's view of push tasks and records cancels. Both readers share one summary query,
 * whose columns summary() turns into JSON by position, and run their statements under one hold of
 * the store lock. A cancel works through two places: the in-memory set, which the runner polls
 * with is_push_task_cancelled, and the rows still pending.
 */
#include "commands/cloud_drive/push_tasks.hpp"

#include "commands/cloud_drive/page_offset.hpp"

#include <algorithm>

namespace vornale {

namespace {

constexpr std::int64_t DEFAULT_PAGE_SIZE = 20;
constexpr std::int64_t MAX_PAGE_SIZE = 100;

// Columns 0 to 7 are read by position in summary(), so the order must change in both. The last
// count covers every ended item: with 6 succeeded, 1 failed, 2 canceled and 1 pending it gives 9,
// while success is 6 and failed is 1.
constexpr const char* SUMMARY_SELECT =
    "SELECT t.id, t.status, t.total, t.created_at, t.finished_at,"
    " (SELECT count(*) FROM drive_push_task_item i WHERE i.task_id = t.id AND i.status = 'success'),"
    " (SELECT count(*) FROM drive_push_task_item i WHERE i.task_id = t.id AND i.status IN ('failed', 'skipped')),"
    " (SELECT count(*) FROM drive_push_task_item i WHERE i.task_id = t.id"
    "   AND i.status IN ('success', 'failed', 'skipped', 'canceled', 'needs_review'))"
    " FROM drive_push_task t";

// Paired by position with ITEM_KEYS: the column at index c is sent under the key at index c. A new
// column needs an entry at the same place in both.
constexpr const char* ITEM_COLUMNS[] = {
    "id",        "task_id",  "file_id",  "file_name", "device_container", "device_name",
    "android_type", "action", "target_path", "status", "transferred",     "error",
    "finished_at", "note",   "host_id",  "host_name", "host_ip",          "provider_task_id"};
constexpr const char* ITEM_KEYS[] = {
    "id",          "taskId", "fileId",    "fileName", "deviceContainer", "deviceName",
    "androidType", "action", "targetPath", "status",  "transferred",     "error",
    "finishedAt",  "note",   "hostId",    "hostName", "hostIp",          "providerTaskId"};

// Keeps a database null as a JSON null, so the page can tell it from an empty text.
OrderedJson text_or_null(const sqlite::Statement& st, int column) {
  auto v = st.text_or_null(column);
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson summary(const sqlite::Statement& st) {
  OrderedJson s = OrderedJson::object();
  s["id"] = st.text(0);
  s["status"] = st.text(1);
  s["total"] = st.integer(2);
  s["createdAt"] = st.text(3);
  s["finishedAt"] = text_or_null(st, 4);
  s["success"] = st.integer(5);
  s["failed"] = st.integer(6);
  s["done"] = st.integer(7);
  return s;
}

}  // namespace

// Needs only the set's own lock, not the store's, so the runner can ask often. If the set cannot
// be locked, the task counts as not cancelled.
bool is_push_task_cancelled(DriveState& state, const std::string& id) {
  auto set = state.cancelled_push_ids.lock();
  return set && (*set)->count(id) > 0;
}

Result<OrderedJson> drive_list_push_tasks(DriveState& state, std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> page_size) {
  // No size gives 20; 0 becomes 1 and 500 becomes 100.
  const std::int64_t size = page_size ? std::clamp<std::int64_t>(*page_size, 1, MAX_PAGE_SIZE) : DEFAULT_PAGE_SIZE;
  const std::int64_t offset = page_offset(page.value_or(1), size);
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  // Counts all tasks, not just this page, under the same lock as the list, so the two agree.
  auto count = db.prepare("SELECT count(*) FROM drive_push_task");
  if (!count) return count.failure();
  auto counted = count->step();
  if (!counted) return counted.failure();
  const std::int64_t total = *counted ? count->integer(0) : 0;
  auto st = db.prepare(std::string(SUMMARY_SELECT) + " ORDER BY t.created_at DESC LIMIT ?1 OFFSET ?2");
  if (!st) return st.failure();
  st->bind(1, size).bind(2, offset);
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    list.push_back(summary(*st));
  }
  OrderedJson reply = OrderedJson::object();
  reply["list"] = std::move(list);
  reply["total"] = total;
  return reply;
}

Result<OrderedJson> drive_get_push_task(DriveState& state, const std::string& id) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  auto st = db.prepare(std::string(SUMMARY_SELECT) + " WHERE t.id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail(PUSH_TASK_MISSING_TEXT);
  OrderedJson task = summary(*st);

  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < std::size(ITEM_COLUMNS); ++i) sql += (i ? ", " : "") + std::string(ITEM_COLUMNS[i]);
  // Groups the items by box, then instance, then file. Items without a host name sort as an empty
  // text and come first.
  sql += " FROM drive_push_task_item WHERE task_id = ?1 ORDER BY COALESCE(host_name, ''), device_container, file_name";
  auto items = db.prepare(sql);
  if (!items) return items.failure();
  items->bind(1, id);
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto r = items->step();
    if (!r) return r.failure();
    if (!*r) break;
    OrderedJson item = OrderedJson::object();
    for (int c = 0; c < static_cast<int>(std::size(ITEM_KEYS)); ++c) {
      // The one numeric column. Null is kept apart from 0, so an item with no byte count does not
      // look like one that sent nothing. The string_view compares the characters, not the
      // pointers.
      if (std::string_view(ITEM_KEYS[c]) == "transferred") {
        item[ITEM_KEYS[c]] = items->is_null(c) ? OrderedJson(nullptr) : OrderedJson(items->integer(c));
      } else {
        item[ITEM_KEYS[c]] = text_or_null(*items, c);
      }
    }
    list.push_back(std::move(item));
  }
  task["items"] = std::move(list);
  return task;
}

Result<void> drive_cancel_push_task(DriveState& state, const std::string& id) {
  // Stays in place if the store step below fails: the call then returns an error, but the runner
  // still stops.
  if (auto set = state.cancelled_push_ids.lock()) (*set)->insert(id);
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  // Only pending rows change here. An item already started is left to the runner, which writes its
  // real end. An id without waiting items matches no row, which is no error.
  auto st = (*lock)->db.prepare(
      "UPDATE drive_push_task_item SET status = 'canceled', error = ?2, finished_at = datetime('now', 'localtime')"
      " WHERE task_id = ?1 AND status = 'pending'");
  if (!st) return st.failure();
  return st->bind(1, id).bind(2, PUSH_TASK_CANCELLED_TEXT).run();
}

}  // namespace vornale
