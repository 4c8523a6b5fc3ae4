#pragma once
// Renaming a drive file and moving it to another category; an extension or category change also gives the
// stored copy its new place.
#include "db/drive_state.hpp"

#include <cstddef>
#include <string>

namespace vornale {

inline constexpr const char* DRIVE_EMPTY_NAME_TEXT = "文件名不能为空";
inline constexpr const char* DRIVE_FORBIDDEN_NAME_TEXT = "文件名包含非法字符 \\ / : * ? \" < > |";
// A drive file's name must fit a phone's file name (255 bytes of UTF-8), or a push of it could never land.
inline constexpr std::size_t DRIVE_NAME_MAX_BYTES = 255;
inline constexpr const char* DRIVE_LONG_NAME_TEXT = "文件名过长:最多 255 字节(一个汉字占 3 字节)";

Result<void> drive_rename_file(DriveState& state, const std::string& id, const std::string& new_name);
Result<void> drive_set_category(DriveState& state, const std::string& id, const std::string& category);

}  // namespace vornale
