/*
 * Changes a drive file's name or category while keeping its row and its stored copy in step. Both
 * edits lock the store, read the current values through two_columns and, when the place of the
 * copy depends on the change, move the copy first and update the row after. If the update fails,
 * the move is undone, so the row's storage_path still leads to the copy.
 */
#include "commands/cloud_drive/drive_file_edit.hpp"

#include "commands/cloud_drive/drive_catalogue.hpp"
#include "commands/cloud_drive/drive_relocate.hpp"
#include "db/row_read.hpp"
#include "db/text_trim.hpp"

#include <cctype>

namespace vornale {

namespace {

constexpr std::string_view FORBIDDEN_NAME_CHARS = "\\/:*?\"<>|";

// The cast to unsigned char is required: tolower is undefined for the negative values that UTF-8
// bytes take where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads two text columns of the file's row, whatever its status; "文件不存在" without one.
Result<std::pair<std::string, std::string>> two_columns(sqlite::Connection& db, const char* sql,
                                                        const std::string& id, const char* first,
                                                        const char* second) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail(DRIVE_FILE_MISSING_ROW_TEXT);
  auto a = required_text(*st, 0, first);
  if (!a) return a.failure();
  auto b = required_text(*st, 1, second);
  if (!b) return b.failure();
  return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

// The name is trimmed and checked before the lock is taken, so bad input never waits for the
// store.
Result<void> drive_rename_file(DriveState& state, const std::string& id, const std::string& new_name) {
  const std::string name(trim_unicode_space(new_name));
  if (name.empty()) return fail(DRIVE_EMPTY_NAME_TEXT);
  if (name.find_first_of(FORBIDDEN_NAME_CHARS) != std::string::npos) return fail(DRIVE_FORBIDDEN_NAME_TEXT);

  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  auto current = two_columns(store.db, "SELECT name, ext FROM drive_file WHERE id = ?1", id, "name", "ext");
  if (!current) return current.failure();
  const std::string& current_ext = current->second;

  const std::string typed_ext = drive_file_ext(name);
  std::string final_name = name;
  std::string chosen_ext;
  // A name typed without an extension keeps the file's own: "report" for a pdf file becomes
  // "report.pdf".
  if (typed_ext.empty()) {
    final_name = name + "." + current_ext;
    chosen_ext = current_ext;
  } else {
    chosen_ext = lower_ascii(current_ext) == lower_ascii(typed_ext) ? current_ext : typed_ext;
  }
  // Measured after the extension was added, because that is the name that gets stored; size()
  // counts bytes, not characters.
  if (final_name.size() > DRIVE_NAME_MAX_BYTES) return fail(DRIVE_LONG_NAME_TEXT);
  const std::string ext = lower_ascii(chosen_ext);
  auto kind = drive_classify_ext(store.db, ext);
  if (!kind) return kind.failure();

  // Extensions that differ only in case count as the same, so typing JPG for a jpg file changes
  // the name alone. The copy stays where it is, as its path holds the id and not the name.
  if (lower_ascii(current_ext) == ext) {
    auto st = store.db.prepare(
        "UPDATE drive_file SET name = ?1, updated_at = datetime('now', 'localtime') WHERE id = ?2");
    if (!st) return st.failure();
    return st->bind(1, final_name).bind(2, id).run();
  }

  auto moved = relocate_stored_file(store, id, kind->category, ext);
  if (!moved) return moved.failure();
  auto st = store.db.prepare(
      "UPDATE drive_file SET name = ?1, ext = ?2, category = ?3, mime = ?4, storage_path = ?5, "
      "updated_at = datetime('now', 'localtime') WHERE id = ?6");
  // A statement that could not be prepared and one that failed to run end in the same result, so
  // the single check below undoes the move in both cases.
  Result<void> written = st ? st->bind(1, final_name)
                                  .bind(2, ext)
                                  .bind(3, kind->category)
                                  .bind(4, kind->mime)
                                  .bind(5, moved->new_path)
                                  .bind(6, id)
                                  .run()
                            : Result<void>(st.failure());
  if (!written) undo_relocation(store, *moved);
  return written;
}

Result<void> drive_set_category(DriveState& state, const std::string& id, const std::string& category) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  if (auto r = drive_check_category(store.db, category); !r) return r;
  auto current =
      two_columns(store.db, "SELECT ext, category FROM drive_file WHERE id = ?1", id, "ext", "category");
  if (!current) return current.failure();
  // Choosing the category the file already has succeeds without touching the copy or updated_at.
  if (current->second == category) return {};

  // The extension is passed on unchanged: only the category part of the copy's place is meant to
  // differ.
  auto moved = relocate_stored_file(store, id, category, current->first);
  if (!moved) return moved.failure();
  auto st = store.db.prepare(
      "UPDATE drive_file SET category = ?1, storage_path = ?2, updated_at = datetime('now', 'localtime') "
      "WHERE id = ?3");
  Result<void> written =
      st ? st->bind(1, category).bind(2, moved->new_path).bind(3, id).run() : Result<void>(st.failure());
  if (!written) undo_relocation(store, *moved);
  return written;
}

}  // namespace vornale
