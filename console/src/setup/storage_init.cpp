/*
 * Opens the drive store and then the profile store, each at a root taken from a stored setting or,
 * failing that, from the known folders. Both settings are read from the main database, so AliasDb
 * has to be registered before the task runs. Each half registers its state with the app as soon as
 * its store is open. A failure in one half is written to diag and does not stop the other; the
 * drive's outcome also goes into the DriveInitStatus record.
 */
#include "setup/storage_init.hpp"

#include "db/alias_db.hpp"
#include "db/app_settings.hpp"
#include "db/drive_state.hpp"
#include "db/profile_store.hpp"
#include "db/push_settlement.hpp"
#include "db/text_trim.hpp"
#include "setup/app_paths.hpp"

#include <exception>
#include <memory>
#include <ostream>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* MAIN_DB_MISSING_TEXT = "main database is not open";

// A path that cannot be examined counts as absent: the error goes into ec instead of being thrown,
// and is dropped.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Trimming serves the test only; the choose functions use the stored text untrimmed.
bool is_set(const std::optional<std::string>& setting) {
  return setting && !trim_unicode_space(*setting).empty();
}

Result<std::optional<std::string>> read_setting(AppHandle& app, const char* key) {
  auto db = app.states().try_get<AliasDb>();
  if (!db) return fail(MAIN_DB_MISSING_TEXT);
  return read_app_setting(*db, key);
}

// Does nothing when DriveInitStatus is not registered. Both fields change under one lock, so a
// reader holding it never sees a new status beside an old error.
void set_drive_status(AppHandle& app, const char* status, std::optional<std::string> error) {
  auto init = app.states().try_get<DriveInitStatus>();
  if (!init) return;
  auto lock = init->record.lock();
  if (!lock) return;  // a broken status stays as it is
  (*lock)->status = status;
  (*lock)->error = std::move(error);
}

// A failure here is only reported, and the drive still opens.
void settle_push_tasks(sqlite::Connection& db, std::ostream& diag) {
  auto settled = settle_push_tasks_in_flight(db);
  if (!settled) {
    diag << "云盘:收敛推送明细失败(" << settled.error() << "),列表里可能残留「进行中」的旧任务\n";
  } else if (*settled > 0) {
    diag << "云盘:已收敛 " << *settled << " 条上次未完成的推送明细\n";
  }
}

void allow_assets(AppHandle& app, const fs::path& root, std::ostream& diag) {
  if (auto allowed = app.allow_asset_directory(root); !allowed) {
    diag << "asset protocol scope allow failed: " << allowed.error() << '\n';
  }
}

// An early return leaves DriveState unregistered; storage_init_task turns the returned text into
// the failed status.
Result<void> init_drive(AppHandle& app, const StorageFolders& folders, std::ostream& diag) {
  auto setting = read_setting(app, DRIVE_ROOT_SETTING);
  if (!setting) return setting.failure();
  const fs::path root = choose_drive_root(*setting, folders, diag);
  auto store = drive_store_open(root);
  if (!store) return store.failure();
  // Runs before DriveState exists, so no push command can touch these tables meanwhile.
  settle_push_tasks(store->db, diag);
  // Has to come before the next line, which moves the store and its root away.
  allow_assets(app, store->root, diag);
  app.states().manage(std::make_shared<DriveState>(std::move(*store)));
  // Registered before "ready", so a page that sees "ready" finds the drive commands working.
  set_drive_status(app, DRIVE_STATUS_READY, std::nullopt);
  return {};
}

Result<void> init_profiles(AppHandle& app, const StorageFolders& folders) {
  auto setting = read_setting(app, PROFILE_ROOT_SETTING);
  if (!setting) return setting.failure();
  auto store = profile_store_open(choose_profile_root(*setting, folders));
  if (!store) return store.failure();
  app.states().manage(std::make_shared<ProfileLibraryState>(std::move(*store)));
  return {};
}

}  // namespace

StorageFolders storage_folders(AppHandle& app) { return StorageFolders{documents_dir(), app.app_data_dir()}; }

fs::path choose_drive_root(const std::optional<std::string>& setting, const StorageFolders& folders,
                           std::ostream& diag) {
  if (is_set(setting)) return fs::path(*setting);
  if (folders.documents) {
    const fs::path current = *folders.documents / DRIVE_FOLDER_NAME;
    const fs::path earlier = *folders.documents / EARLIER_DRIVE_FOLDER_NAME;
    // Renames only when nothing stands at the current name. If both folders exist, the current one
    // is used and the earlier one is left untouched.
    if (!present(current) && present(earlier)) {
      std::error_code ec;
      fs::rename(earlier, current, ec);
      if (ec) {
        diag << "云盘目录更名为 " << current.string() << " 失败(" << ec.message() << "),继续使用 "
             << earlier.string() << '\n';
        // The files are still under the earlier name, so that folder stays in use; the next call
        // tries the rename again.
        return earlier;
      }
      diag << "云盘存储目录已更名为 " << current.string() << '\n';
    }
    return current;
  }
  if (folders.app_data) return *folders.app_data / APP_DATA_DRIVE_FOLDER_NAME;
  // Relative, so it lands in the process's working directory.
  return fs::path(DRIVE_FOLDER_NAME);
}

fs::path choose_profile_root(const std::optional<std::string>& setting, const StorageFolders& folders) {
  if (is_set(setting)) return fs::path(*setting);
  if (folders.documents) return *folders.documents / PROFILE_FOLDER_NAME;
  if (folders.app_data) return *folders.app_data / PROFILE_FOLDER_NAME;
  return fs::path(PROFILE_FOLDER_NAME);
}

void storage_init_task(AppHandle& app, const StorageFolders& folders, std::ostream& diag) {
  if (auto r = init_drive(app, folders, diag); !r) {
    diag << DRIVE_INIT_FAILED_PREFIX << r.error() << '\n';
    // Only the drive has a status record; a profile failure shows up in diag alone.
    set_drive_status(app, DRIVE_STATUS_FAILED, r.error());
  }
  if (auto r = init_profiles(app, folders); !r) diag << PROFILE_INIT_FAILED_PREFIX << r.error() << '\n';
}

}  // namespace vornale
