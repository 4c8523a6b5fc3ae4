#pragma once
// The drive page's read-only views: a paged, filtered, sorted list, per-category totals and one file's detail.
#include "db/drive_state.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* DRIVE_UNKNOWN_CATEGORY_TEXT = "未知分类: ";
inline constexpr const char* DRIVE_FILE_MISSING_ROW_TEXT = "文件不存在";

struct DriveListQuery {
  std::optional<std::string> category;
  std::optional<std::string> keyword;
  std::optional<std::string> sort;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
};

// {list, total, page, pageSize} of ready files.
Result<Json> drive_list_files(DriveState& state, const DriveListQuery& query);

// [{code, count, size}] of ready files, by category code.
Result<Json> drive_category_stats(DriveState& state);

// One file's record, whatever its status, with its package details under "apk" (or null).
Result<Json> drive_get_file(DriveState& state, const std::string& id);

// Fails with "未知分类: <code>" when drive_category has no such code.
Result<void> drive_check_category(sqlite::Connection& db, const std::string& code);

}  // namespace vornale
