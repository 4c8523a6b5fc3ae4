#pragma once
// One drive_file row as the page sees it: the stored columns plus the absolute paths of the file and its
// thumbnail under the storage root.
#include "db/sqlite.hpp"
#include "dispatch/ordered_reply.hpp"

#include <filesystem>

namespace vornale {

// The 18 columns a record is read from, in the order drive_file_record expects them.
inline constexpr const char* DRIVE_FILE_COLUMNS =
    "id, original_name, name, ext, category, mime, size, sha256, storage_path, thumb_path, width, height, "
    "duration_ms, file_mtime, source, status, created_at, updated_at";

// The current row of `st` (selected with DRIVE_FILE_COLUMNS) as a record; a value of the wrong storage type
// fails the read.
Result<OrderedJson> drive_file_record(const sqlite::Statement& st, const std::filesystem::path& root);

// The package details of the current row (file_id, package_name, app_name, version_name, version_code,
// icon_path, min_sdk, target_sdk).
Result<OrderedJson> drive_apk_record(const sqlite::Statement& st);

}  // namespace vornale
