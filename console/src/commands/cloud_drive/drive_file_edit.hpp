#pragma once
// Renaming a drive file and moving it to another category; an extension or category change also gives the
// stored copy its new place.
#include "db/drive_state.hpp"

#include <string>

namespace vornale {

inline constexpr const char* DRIVE_EMPTY_NAME_TEXT = "文件名不能为空";
inline constexpr const char* DRIVE_FORBIDDEN_NAME_TEXT = "文件名包含非法字符 \\ / : * ? \" < > |";

Result<void> drive_rename_file(DriveState& state, const std::string& id, const std::string& new_name);
Result<void> drive_set_category(DriveState& state, const std::string& id, const std::string& category);

}  // namespace vornale
