#include "commands/cloud_drive/drive_root_move.hpp"

#include "db/app_settings.hpp"
#include "db/path_text.hpp"
#include "db/text_trim.hpp"

#include <algorithm>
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
// committed change and nothing writes into it after it moves.
void close_store_connection(DriveStore& store) {
  (void)store.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto placeholder = sqlite::Connection::open_memory();
  if (placeholder) store.db = std::move(*placeholder);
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
    // Rows would point at files left behind in the old root: refuse before anything moves.
    if (non_empty_folder(new_root / "files") || non_empty_folder(new_root / "thumbs")) {
      return fail(DRIVE_ROOT_NOT_EMPTY_TEXT);
    }
    for (const char* folder : {"files", "thumbs"}) {
      if (!fs::exists(old_root / folder, ec) || exists_no_follow(new_root / folder)) continue;
      fs::rename(old_root / folder, new_root / folder, ec);
      if (ec) return roll_back(std::string("搬迁 ") + folder + " 失败(" + ec.message() + ")，已回滚，请重试或手动迁移");
      moved.emplace_back(old_root / folder, new_root / folder);
    }
    close_store_connection(store);
    closed = true;
    fs::rename(old_db, new_db, ec);
    if (ec) return roll_back("搬迁数据库失败(" + ec.message() + ")，已回滚，请重试或手动迁移");
    moved.emplace_back(old_db, new_db);
    for (const char* side : {"-wal", "-shm"}) {  // normally gone with the closed connection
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
      close_store_connection(*opened);  // the new store lets go of the database before it moves back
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
