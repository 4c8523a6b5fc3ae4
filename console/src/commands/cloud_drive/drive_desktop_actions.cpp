/*
 * Turns a file id into a path under the storage root and hands it to the desktop. Both actions
 * lock the store, look up the row's relative path with drive_stored_path and join it to the
 * current root, so the lookup needs the lock already held.
 */
#include "commands/cloud_drive/drive_desktop_actions.hpp"

#include "commands/cloud_drive/desktop_files.hpp"
#include "commands/cloud_drive/drive_catalogue.hpp"
#include "db/row_read.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

Result<std::string> drive_stored_path(sqlite::Connection& db, const std::string& id) {
  auto st = db.prepare("SELECT storage_path FROM drive_file WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail(DRIVE_FILE_MISSING_ROW_TEXT);
  return required_text(*st, 0, "storage_path");
}

Result<void> drive_open_file(DriveState& state, const std::string& id) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  auto stored = drive_stored_path((*lock)->db, id);
  if (!stored) return stored.failure();
  const fs::path file = (*lock)->root / *stored;
  std::error_code ec;
  // The error_code overload reports a failed lookup through the status instead of throwing, and a
  // missing file gets its own message before the desktop is asked.
  if (!fs::exists(fs::status(file, ec))) return fail(DRIVE_STORED_FILE_GONE_TEXT);
  return open_with_default_app(file);
}

Result<void> drive_reveal_file(DriveState& state, const std::string& id) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  auto stored = drive_stored_path((*lock)->db, id);
  if (!stored) return stored.failure();
  std::error_code ec;
  // canonical resolves links and dot parts and needs an existing path, so a missing file ends here
  // with the system's message.
  const fs::path canonical = fs::canonical((*lock)->root / *stored, ec);
  if (ec) return fail(ec.message());
  return show_in_file_manager(canonical);
}

}  // namespace vornale
