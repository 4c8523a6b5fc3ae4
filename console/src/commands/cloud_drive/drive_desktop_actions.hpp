#pragma once
// Opening a drive file with its default application and showing it in the file manager. Both hold the store
// mutex until the desktop has answered, so the file cannot move meanwhile.
#include "db/drive_state.hpp"

#include <string>

namespace vornale {

inline constexpr const char* DRIVE_STORED_FILE_GONE_TEXT = "文件已不存在";

Result<void> drive_open_file(DriveState& state, const std::string& id);
Result<void> drive_reveal_file(DriveState& state, const std::string& id);

// The stored path of the file's row, whatever its status; "文件不存在" without a row.
Result<std::string> drive_stored_path(sqlite::Connection& db, const std::string& id);

}  // namespace vornale
