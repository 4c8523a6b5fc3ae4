/*
 * Works out the relative path a stored file gets for a new category or extension, renames the file
 * to it, and can rename it back. Rows are only read here: the caller writes new_path, and passes
 * the same RelocatedFile to undo_relocation if that write fails.
 */
#include "commands/cloud_drive/drive_relocate.hpp"

#include "db/row_read.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

Result<std::string> stored_path_of(sqlite::Connection& db, const std::string& id) {
  auto st = db.prepare("SELECT storage_path FROM drive_file WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail("Query returned no rows");
  return required_text(*st, 0, "storage_path");
}

}  // namespace

Result<RelocatedFile> relocate_stored_file(DriveStore& store, const std::string& id, const std::string& category,
                                           const std::string& ext) {
  auto old_path = stored_path_of(store.db, id);
  if (!old_path) return old_path.failure();
  std::string folder;
  const auto slash = old_path->rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : old_path->substr(0, slash);
  static constexpr std::string_view FILES = "files/";
  // A parent must be longer than the prefix to name a folder: "files/a/b/x.txt" keeps "a/b", while
  // "files/x.txt" has the parent "files" and takes the month folder.
  if (parent.size() > FILES.size() && parent.compare(0, FILES.size(), FILES) == 0) {
    folder = parent.substr(FILES.size());
  } else {
    auto month = drive_month_folder(store.db, category);
    if (!month) return month.failure();
    folder = *month;
  }
  const std::string new_path = "files/" + folder + "/" + id + (ext.empty() ? "" : "." + ext);

  const fs::path from = store.root / *old_path;
  const fs::path to = store.root / new_path;
  RelocatedFile out{*old_path, new_path, false};
  std::error_code ec;
  // With nothing on disk the new path is still answered, with moved false, so the row can change
  // and undo_relocation has nothing to do.
  if (!fs::exists(fs::status(from, ec))) return out;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(ec.message());
  fs::rename(from, to, ec);
  if (ec) return fail(DRIVE_MOVE_FAILED_TEXT + ec.message());
  out.moved = true;
  return out;
}

void undo_relocation(DriveStore& store, const RelocatedFile& moved) {
  if (!moved.moved || moved.old_path == moved.new_path) return;
  std::error_code ec;
  fs::rename(store.root / moved.new_path, store.root / moved.old_path, ec);
}

}  // namespace vornale
