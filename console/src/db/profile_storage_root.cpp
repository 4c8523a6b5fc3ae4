#include "db/profile_storage_root.hpp"

#include "db/app_settings.hpp"
#include "db/path_text.hpp"
#include "db/text_trim.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* CREATE_ROOT_FAILED = "创建目录失败:";
constexpr const char* MOVE_DB_FAILED = "迁移库文件失败:";
constexpr const char* ASSET_ALLOW_FAILED = "asset protocol scope allow failed: ";
constexpr std::array<const char*, 3> CARRIED_FOLDERS = {"packs", "raws", "snapshots"};

void remove_database_files(const fs::path& db_file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db_file.native() + suffix), ec);
}

// Folds the write-ahead log into the database file, so that a copy of the file holds every committed row.
Result<void> checkpoint(sqlite::Connection& db) {
  auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (*row && st->integer(0) != 0) return fail(ALIAS_DB_LOCKED_TEXT);  // SQLite's busy text
  return {};
}

}  // namespace

Result<void> profile_copy_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(ec.message());
  return {};
}

bool same_path_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

Result<std::string> profile_get_config(ProfileLibraryState& library) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  return path_text((*lock)->root);
}

Result<std::string> profile_set_storage_root(ProfileLibraryState& library, AliasDb& main_db, std::string_view root,
                                             const AllowAssetDir& allow_asset_dir, const ProfileFileCopy& copy_file) {
  const std::string new_root_text(trim_unicode_space(root));
  if (new_root_text.empty()) return fail(PROFILE_ROOT_EMPTY_TEXT);
  const fs::path new_root(new_root_text);
  if (!new_root.is_absolute()) return fail(PROFILE_ROOT_RELATIVE_TEXT);

  auto lock = library.store.lock();  // held until the reply: no profile work meets a half-moved library
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  ProfileStore& current = **lock;
  if (same_path_components(current.root, new_root)) return path_text(current.root);

  std::error_code ec;
  fs::create_directories(new_root, ec);
  if (ec) return fail(CREATE_ROOT_FAILED + ec.message());

  // The database is copied, not renamed: the old file stays complete and in use until the switch below.
  const fs::path old_db = current.root / PROFILE_DB_FILE;
  const fs::path new_db = new_root / PROFILE_DB_FILE;
  bool copied = false;
  std::error_code kind_ec, exists_ec;
  if (fs::is_regular_file(old_db, kind_ec) && !fs::exists(fs::symlink_status(new_db, exists_ec))) {
    if (auto r = checkpoint(current.db); !r) return fail(MOVE_DB_FAILED + r.error());
    remove_database_files(new_db);  // companions without their database would be replayed into the copy
    if (auto r = copy_file(old_db, new_db); !r) {
      remove_database_files(new_db);
      return fail(MOVE_DB_FAILED + r.error());
    }
    copied = true;
  }
  for (const char* name : CARRIED_FOLDERS) {
    std::error_code dir_ec;
    if (fs::is_directory(current.root / name, dir_ec)) (void)copy_dir_recursive(current.root / name, new_root / name);
  }

  std::optional<ProfileStore> opened;
  auto roll_back = [&] {
    opened.reset();  // closes the new connection before its files go
    if (copied) remove_database_files(new_db);
  };
  {
    auto r = profile_store_open(new_root);
    if (!r) {
      roll_back();
      return r.failure();
    }
    opened.emplace(std::move(*r));
  }
  // The setting is written before the switch, so the next start opens whichever root is in use.
  {
    auto main_lock = main_db.db.lock();
    if (!main_lock) {
      roll_back();
      return fail(ALIAS_DB_LOCKED_TEXT);
    }
    if (auto r = write_app_setting(**main_lock, PROFILE_ROOT_SETTING, new_root_text); !r) {
      roll_back();
      return r.failure();
    }
  }
  current = std::move(*opened);  // the old connection closes here
  if (copied) remove_database_files(old_db);

  if (allow_asset_dir) {
    if (auto allowed = allow_asset_dir(new_root); !allowed) std::cerr << ASSET_ALLOW_FAILED << allowed.error() << '\n';
  }
  return new_root_text;
}

}  // namespace vornale
