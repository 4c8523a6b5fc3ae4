/*
 * Carries out two actions on lists of file ids, with different handling of the store lock and of
 * unknown ids. Deleting looks up, moves and marks one id at a time under the lock, and passes over
 * ids it does not find. Exporting first turns all ids into names and paths under the lock, failing
 * on an unknown one before anything is copied, then copies without it.
 */
#include "commands/cloud_drive/drive_trash_export.hpp"

#include "commands/cloud_drive/desktop_files.hpp"
#include "commands/cloud_drive/drive_catalogue.hpp"
#include "db/path_text.hpp"
#include "db/row_read.hpp"
#include "db/text_trim.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

bool found(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Does not follow links, so a dangling link counts as taken here, though found reports it as
// missing.
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The first free target for `name` in `dir`: "a.txt", "a (1).txt", "a (2).txt", ... ("README (1)" without a
// dot; a leading dot alone does not start an extension).
fs::path free_target(const fs::path& dir, const std::string& name) {
  fs::path target = dir / name;
  if (!something_at(target)) return target;
  const std::string file = target.filename().string();
  const auto dot = file.rfind('.');
  // "b.tar.gz" splits at the last dot and becomes "b.tar (1).gz"; ".env" has its dot at 0 and
  // becomes ".env (1)".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? file.substr(0, dot) : file;
  const std::string ext = has_ext ? file.substr(dot + 1) : std::string();
  for (std::uint64_t n = 1;; ++n) {
    target = dir / (stem + " (" + std::to_string(n) + ")" + (has_ext ? "." + ext : std::string()));
    if (!something_at(target)) return target;
  }
}

}  // namespace

Result<std::int64_t> drive_delete_files(DriveState& state, const std::vector<std::string>& ids) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  // Leaving out trashed rows also covers a repeated id: its second turn finds no row and is not
  // counted.
  auto find = store.db.prepare("SELECT storage_path FROM drive_file WHERE id = ?1 AND status <> 'trashed'");
  if (!find) return find.failure();
  auto mark = store.db.prepare(
      "UPDATE drive_file SET status = 'trashed', trashed_at = datetime('now', 'localtime'), "
      "updated_at = datetime('now', 'localtime') WHERE id = ?1");
  if (!mark) return mark.failure();
  std::int64_t count = 0;
  for (const std::string& id : ids) {
    find->reset();
    find->bind(1, id);
    auto row = find->step();
    if (!row) return row.failure();
    if (!*row) continue;
    auto stored = required_text(*find, 0, "storage_path");
    if (!stored) return stored.failure();
    const fs::path file = store.root / *stored;
    // A file already gone from disk has nothing to move, but its row is still marked and counted.
    if (found(file)) {
      // The move comes before the mark, so a failed move leaves the row as it was; ids handled
      // earlier stay trashed.
      if (auto r = move_to_trash(file); !r) return fail(DRIVE_TRASH_FAILED_TEXT + r.error());
    }
    mark->reset();
    if (auto r = mark->bind(1, id).run(); !r) return r.failure();
    ++count;
  }
  return count;
}

Result<std::vector<std::string>> drive_export_files(DriveState& state, const std::vector<std::string>& ids,
                                                    const std::string& dest_dir) {
  const std::string_view trimmed = trim_unicode_space(dest_dir);
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(fs::status(fs::path(std::string(trimmed)), ec))) {
    return fail(DRIVE_EXPORT_DIR_INVALID_TEXT);
  }
  const fs::path dir{std::string(trimmed)};

  struct Source {
    std::string name;
    fs::path path;
  };
  std::vector<Source> sources;
  {
    auto lock = state.store.lock();
    if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
    auto st = (*lock)->db.prepare("SELECT name, storage_path FROM drive_file WHERE id = ?1");
    if (!st) return st.failure();
    for (const std::string& id : ids) {
      st->reset();
      st->bind(1, id);
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) return fail(DRIVE_FILE_MISSING_ROW_TEXT);
      auto name = required_text(*st, 0, "name");
      if (!name) return name.failure();
      auto stored = required_text(*st, 1, "storage_path");
      if (!stored) return stored.failure();
      sources.push_back({std::move(*name), (*lock)->root / *stored});
    }
  }

  std::vector<std::string> written;
  for (const Source& s : sources) {
    if (!found(s.path)) return fail(DRIVE_EXPORT_SOURCE_MISSING_TEXT + s.name);
    // Picked after the earlier copies are written, so two sources named "a.txt" end up as "a.txt"
    // and "a (1).txt".
    const fs::path target = free_target(dir, s.name);
    // With none, an existing target is an error, so a file that appeared since free_target looked
    // is not overwritten.
    fs::copy_file(s.path, target, fs::copy_options::none, ec);
    if (ec) return fail("导出 " + s.name + " 失败: " + ec.message());
    written.push_back(path_text(target.filename()));
  }
  return written;
}

}  // namespace vornale
