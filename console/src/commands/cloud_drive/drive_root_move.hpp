#pragma once
// Moving the whole drive (drive.sqlite3, files/, thumbs/) to another folder and remembering it in the main
// database. The store mutex is held for the whole move, after the imports that are copying have finished, so
// nothing writes under either root meanwhile; any failure after the first move puts everything back and
// reopens the old store, so one working drive remains.
#include "db/alias_db.hpp"
#include "db/drive_state.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace vornale {

inline constexpr const char* DRIVE_ROOT_MOVE_CRASHED_TEXT = "切换存储目录异常: ";
inline constexpr const char* DRIVE_ROOT_NOT_EMPTY_TEXT = "新目录中已有 files 或 thumbs 内容，无法搬迁数据库，请选择空目录";
// Inside "搬迁数据库失败(…)": another connection still reads an older state of the database.
inline constexpr const char* DRIVE_LOG_NOT_FOLDED_TEXT = "数据库日志未能全部写回，可能有其他程序正在读取 drive.sqlite3";

using AllowAssetDir = std::function<Result<void>(const std::filesystem::path&)>;

Result<void> drive_set_storage_root(DriveState& state, AliasDb& main_db, const std::string& root,
                                    const AllowAssetDir& allow_asset_dir);

}  // namespace vornale
