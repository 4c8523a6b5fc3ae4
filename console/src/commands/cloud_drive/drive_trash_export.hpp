#pragma once
// The two bulk file actions: moving files to the Trash (marked trashed, the store mutex held throughout) and
// copying them into a folder (the mutex held only while the rows are read). Both block: run them on a worker.
#include "db/drive_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* DRIVE_TRASH_FAILED_TEXT = "移入回收站失败: ";
inline constexpr const char* DRIVE_EXPORT_DIR_INVALID_TEXT = "导出目录无效";
inline constexpr const char* DRIVE_EXPORT_SOURCE_MISSING_TEXT = "源文件缺失: ";
inline constexpr const char* DRIVE_DELETE_TASK_CRASHED_TEXT = "删除任务异常: ";
inline constexpr const char* DRIVE_EXPORT_TASK_CRASHED_TEXT = "导出任务异常: ";

// The number of files marked trashed by this call; ids unknown or already trashed are skipped.
Result<std::int64_t> drive_delete_files(DriveState& state, const std::vector<std::string>& ids);

// The names written into dest_dir, in the order of ids; a name already there gets " (n)" before its extension.
Result<std::vector<std::string>> drive_export_files(DriveState& state, const std::vector<std::string>& ids,
                                                    const std::string& dest_dir);

}  // namespace vornale
