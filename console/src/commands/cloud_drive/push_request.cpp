/*
 * Turns a push request into rows and a matching list of items in memory, and keeps the
 * process-wide waits for push runners. Files are read and their actions chosen before the
 * transaction begins, so a refused request writes nothing. The store stays locked from the file
 * query to the commit. The ids made here link both sides: a row is later updated by the id its
 * PushItem carries.
 */
#include "commands/cloud_drive/push_request.hpp"

#include "db/text_trim.hpp"
#include "db/transaction.hpp"
#include "db/uuid.hpp"

#include <mutex>

namespace vornale {

namespace {

struct TimingSlot {
  std::mutex m;
  PushTiming timing;
};

// A function static, built at first use; C++ makes that first call thread-safe, and the mutex
// guards the reads and writes after it.
TimingSlot& timing_slot() {
  static TimingSlot s;
  return s;
}

struct FileRow {
  std::string id, name, storage_path, category, ext;
  std::int64_t size = 0;
  std::optional<std::string> package_name, version_name, version_code;
};

}  // namespace

void push_timing_configure(PushTiming timing) {
  std::lock_guard l(timing_slot().m);
  timing_slot().timing = timing;
}

// Returns a copy, so a later configure does not reach a caller that already has its timing.
PushTiming push_timing() {
  std::lock_guard l(timing_slot().m);
  return timing_slot().timing;
}

Result<CreatedPushTask> create_push_task(DriveState& state, const PushRequest& r) {
  if (r.file_ids.empty()) return fail("请先选择要推送的文件");
  if (r.devices.empty()) return fail("请选择至少一台云机");
  for (const PushDevice& d : r.devices) {
    // Whitespace alone counts as empty: a port of two blanks is refused before the store is
    // locked.
    if (trim_unicode_space(d.host_ip).empty() || trim_unicode_space(d.api_port).empty()) {
      return fail("设备 " + d.container + " 的 API 地址无效");
    }
  }
  CreatedPushTask task{uuid_v4(), {}};
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;

  std::string sql =
      "SELECT f.id, f.name, f.storage_path, f.category, f.ext, f.size, a.package_name, a.version_name, a.version_code"
      " FROM drive_file f LEFT JOIN drive_apk_info a ON a.file_id = f.id WHERE f.status = 'ready' AND f.id IN (";
  // One placeholder per id, three ids giving "?, ?, ?"; the ids are bound, not pasted into the
  // SQL.
  for (std::size_t i = 0; i < r.file_ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  auto st = store.db.prepare(sql);
  if (!st) return st.failure();
  for (std::size_t i = 0; i < r.file_ids.size(); ++i) st->bind(static_cast<int>(i + 1), r.file_ids[i]);
  std::vector<FileRow> files;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    files.push_back(FileRow{st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->integer(5),
                            st->text_or_null(6), st->text_or_null(7), st->text_or_null(8)});
  }
  // IN matches a row once however often its id is listed, so ids a, a find one file against two
  // asked for and the request is refused, just as for an id that is unknown or not ready.
  if (files.size() != r.file_ids.size()) return fail("部分文件不存在或不可推送");
  // Runs parallel to files: actions[i] belongs to files[i]. One refused file, say a txt in mode
  // "install", ends the whole request.
  std::vector<std::string> actions;
  for (const FileRow& f : files) {
    auto action = choose_push_action(r.mode, f.category, f.ext);
    if (!action) return action.failure();
    actions.push_back(*action);
  }

  // The task and its items appear together or not at all: a task left with waiting items and no runner would
  // show as running until the next start.
  auto written = sqlite::Transaction::begin(store.db);
  if (!written) return written.failure();
  auto insert_task = store.db.prepare(
      "INSERT INTO drive_push_task(id, status, total, created_at) VALUES (?1, 'running', ?2, datetime('now', 'localtime'))");
  if (!insert_task) return insert_task.failure();
  // Three files for two instances make 6, the number of rows the loops below insert.
  const auto total = static_cast<std::int64_t>(files.size() * r.devices.size());
  if (auto done = insert_task->bind(1, task.id).bind(2, total).run(); !done) return done.failure();
  auto insert_item = store.db.prepare(
      "INSERT INTO drive_push_task_item(id, task_id, file_id, file_name, device_container, device_name, android_type,"
      " action, target_path, status, host_id, host_name, host_ip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending',"
      " ?10, ?11, ?12)");
  if (!insert_item) return insert_item.failure();
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    const FileRow& f = files[fi];
    const std::string& action = actions[fi];
    const bool install = action == PUSH_ACTION_INSTALL || action == PUSH_ACTION_INSTALL_APKS;
    // Stays null for installs; uploads and album pushes get the requested folder or the default.
    std::optional<std::string> target;
    if (!install) target = r.target_dir ? *r.target_dir : std::string("/sdcard/upload");
    for (const PushDevice& d : r.devices) {
      PushItem item{uuid_v4(), f.name, store.root / f.storage_path, action, d, f.package_name, f.version_name,
                    f.version_code, f.size};
      // The statement is prepared once and reused; SQLite takes no new binds on a stepped
      // statement until it is reset.
      insert_item->reset();
      auto done = insert_item->bind(1, item.id).bind(2, task.id).bind(3, f.id).bind(4, f.name).bind(5, d.container)
                      .bind(6, d.name).bind(7, d.android_type).bind(8, action).bind(9, target).bind(10, d.host_id)
                      .bind(11, d.host_name).bind(12, d.host_ip).run();
      if (!done) return done.failure();
      task.items.push_back(std::move(item));
    }
  }
  if (auto committed = written->commit(); !committed) return committed.failure();
  return task;
}

}  // namespace vornale
