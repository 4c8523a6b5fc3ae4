#pragma once
// Gives a drive file's stored copy its place for a new category or extension: it stays in its folder below
// files/, or goes to the category's month folder when it lies in none; its name becomes "<id>.<ext>".
#include "db/drive_store.hpp"

#include <string>

namespace vornale {

inline constexpr const char* DRIVE_MOVE_FAILED_TEXT = "移动文件失败: ";

struct RelocatedFile {
  std::string old_path;  // relative to the root, as the row had it
  std::string new_path;  // relative to the root, for the row
  bool moved = false;    // whether a stored file was renamed on disk
};

// Moves the stored file (when there is one) and answers the new relative path; the caller writes the row.
Result<RelocatedFile> relocate_stored_file(DriveStore& store, const std::string& id, const std::string& category,
                                         const std::string& ext);

// Moves a stored file back after the row that would name its new path could not be written.
void undo_relocation(DriveStore& store, const RelocatedFile& moved);

}  // namespace vornale
