#include "commands/cloud_drive/drive_root_move.hpp"

#include "db/app_settings.hpp"
#include "db/path_text.hpp"
#include "db/text_trim.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

using MoveList = std::vector<std::pair<fs::path, fs::path>>;

bool inside(const std::vector<fs::path>& outer, const std::vector<fs::path>& inner) {
  return outer.size() < inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool non_empty_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !fs::is_empty(p, ec);
}

// A folder the drive may take the place of: a real folder (not a link) with nothing in it.
bool empty_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec;
}

void undo(const MoveList& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->second, it->first, ec);
    if (ec) {
      std::cerr << "搬迁回滚失败 " << path_text(it->second) << " → " << path_text(it->first) << ": " << ec.message()
                << "（请手动移回）\n";
    }
  }
}

// Whether the current store holds any file row, read through a second connection.
bool has_file_rows(const fs::path& db_file) {
  auto conn = sqlite::Connection::open(db_file);
  if (!conn) return false;
  auto n = sqlite::query_text(*conn, "SELECT count(*) FROM drive_file");
  return n && *n && **n != "0";
}

// Folds the write-ahead log into the database and closes the connection, so the file alone holds every
// committed change and nothing writes into it after it moves. Fails, leaving the connection open, when the
// log could not be folded in whole (another connection still reads an older state): moving the file without
// its log would lose committed rows.
Result<void> close_store_connection(DriveStore& store) {
  {
    auto st = store.db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return st.failure();
    auto row = st->step();
    if (!row) return row.failure();
    // The row is (busy, frames in the log, frames folded in): all of the log folded in reads busy 0 and
    // equal counts.
    if (!*row || st->integer(0) != 0 || st->integer(1) != st->integer(2)) return fail(DRIVE_LOG_NOT_FOLDED_TEXT);
  }
  auto placeholder = sqlite::Connection::open_memory();
  if (!placeholder) return placeholder.failure();
  store.db = std::move(*placeholder);
  return {};
}

}  // namespace

Result<void> drive_set_storage_root(DriveState& state, AliasDb& main_db, const std::string& raw_root,
                                    const AllowAssetDir& allow_asset_dir) {
  const std::string root_text(trim_unicode_space(raw_root));
  if (root_text.empty()) return fail("路径不能为空");
  const fs::path new_root(root_text);

  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  const fs::path old_root = store.root;
  const auto old_parts = path_components(old_root), new_parts = path_components(new_root);
  if (old_parts == new_parts) return {};
  if (inside(old_parts, new_parts) || inside(new_parts, old_parts)) return fail("新目录不能是当前目录的子/父目录");
  state.disk_work.wait_idle();

  std::error_code ec;
  fs::create_directories(new_root, ec);
  if (ec) return fail("创建目录失败: " + ec.message());
  {
    const fs::path probe = new_root / ".drive_write_test";
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return fail("目录不可写: " + std::error_code(errno, std::generic_category()).message());
    out << "ok";
    out.close();
    if (!out) return fail("目录不可写: " + std::error_code(errno, std::generic_category()).message());
    fs::remove(probe, ec);
  }

  const fs::path old_db = old_root / DRIVE_DB_FILE, new_db = new_root / DRIVE_DB_FILE;
  const bool move_db = fs::exists(old_db, ec) && !exists_no_follow(new_db) && has_file_rows(old_db);
  MoveList moved;
  bool closed = false;
  // Puts back whatever moved and reopens the old store, then fails with `text`.
  auto roll_back = [&](std::string text) -> Result<void> {
    undo(moved);
    if (closed) {
      auto reopened = drive_store_open(old_root);
      if (reopened) {
        store = std::move(*reopened);
      } else {
        lock->mark_broken();
      }
    }
    return fail(std::move(text));
  };

  if (move_db) {
    // Rows would point at files left behind in the old root: refuse before anything moves. An empty folder
    // of the same name only stands in the way and gives way to the drive's own.
    std::vector<const char*> in_the_way;
    for (const char* folder : {"files", "thumbs"}) {
      const fs::path there = new_root / folder;
      if (non_empty_folder(there)) return fail(DRIVE_ROOT_NOT_EMPTY_TEXT);
      if (!fs::exists(old_root / folder, ec) || !exists_no_follow(there)) continue;
      if (!empty_real_folder(there)) return fail(DRIVE_ROOT_NOT_EMPTY_TEXT);
      in_the_way.push_back(folder);
    }
    if (auto folded = close_store_connection(store); !folded) {
      return fail("搬迁数据库失败(" + folded.error() + ")，已回滚，请重试或手动迁移");
    }
    closed = true;
    // A log that is not empty now was written by someone else after the fold: it may hold committed pages.
    const fs::path wal = old_root / (std::string(DRIVE_DB_FILE) + "-wal");
    if (exists_no_follow(wal) && fs::file_size(wal, ec) != 0) {
      return roll_back(std::string("搬迁数据库失败(") + DRIVE_LOG_NOT_FOLDED_TEXT + ")，已回滚，请重试或手动迁移");
    }
    for (const char* folder : in_the_way) {
      // rmdir removes only an empty folder, so nothing that appeared meanwhile is lost.
      if (::rmdir((new_root / folder).c_str()) != 0) {
        const std::string why = std::error_code(errno, std::generic_category()).message();
        for (const char* done : in_the_way) {
          if (done == folder) break;
          fs::create_directory(new_root / done, ec);
        }
        return roll_back(std::string("搬迁 ") + folder + " 失败(" + why + ")，已回滚，请重试或手动迁移");
      }
    }
    for (const char* folder : {"files", "thumbs"}) {
      if (!fs::exists(old_root / folder, ec) || exists_no_follow(new_root / folder)) continue;
      fs::rename(old_root / folder, new_root / folder, ec);
      if (ec) return roll_back(std::string("搬迁 ") + folder + " 失败(" + ec.message() + ")，已回滚，请重试或手动迁移");
      moved.emplace_back(old_root / folder, new_root / folder);
    }
    fs::rename(old_db, new_db, ec);
    if (ec) return roll_back("搬迁数据库失败(" + ec.message() + ")，已回滚，请重试或手动迁移");
    moved.emplace_back(old_db, new_db);
    // The log is empty (checked above) and the shared-memory file only indexes it: neither holds anything the
    // moved database lacks.
    for (const char* side : {"-wal", "-shm"}) {
      const fs::path from = old_root / (std::string(DRIVE_DB_FILE) + side);
      if (exists_no_follow(from)) fs::remove(from, ec);
    }
  }

  auto opened = drive_store_open(new_root);
  if (!opened) return roll_back(opened.error());

  {
    auto main = main_db.db.lock();
    Result<void> saved = main ? write_app_setting(**main, DRIVE_ROOT_SETTING, path_text(new_root))
                              : Result<void>(fail(ALIAS_DB_LOCKED_TEXT));
    if (!saved) {
      // The new store lets go of the database before it moves back; a log it could not fold in stays
      // beside the new root rather than being deleted.
      (void)close_store_connection(*opened);
      return roll_back(saved.error());
    }
  }

  store = std::move(*opened);
  lock.reset();
  if (allow_asset_dir) {
    if (auto allowed = allow_asset_dir(new_root); !allowed) {
      std::cerr << "asset protocol scope allow failed: " << allowed.error() << '\n';
    }
  }
  return {};
}

}  // namespace vornale
