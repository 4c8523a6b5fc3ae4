#pragma once
// The keyboard restore records: per instance the input method to give back, kept in <app data>/ime/state.json
// so that a pending restore survives a crash or a quit. Every change reads, changes and atomically rewrites the
// file under one process-wide lock; plain reads take no lock (the rename shows them the old or the new file).
#include "support/app_handle.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* RECORDS_UNLOCATED_TEXT = "无法定位输入法恢复记录";
inline constexpr const char* RECORDS_UNREADABLE_TEXT = "无法读取输入法恢复记录";
inline constexpr const char* RECORDS_DAMAGED_TEXT = "输入法恢复记录损坏，已保留原文件";
inline constexpr const char* RECORDS_DIR_INVALID_TEXT = "恢复记录目录无效";
inline constexpr const char* RECORDS_DIR_UNCREATABLE_TEXT = "无法创建恢复记录目录";
inline constexpr const char* RECORDS_UNSAVABLE_TEXT = "无法保存恢复记录";
inline constexpr const char* RECORDS_ENCODING_TEXT = "恢复记录编码失败";
inline constexpr const char* RECORDS_WRITE_TEXT = "恢复记录写入失败";
inline constexpr const char* RECORDS_FLUSH_TEXT = "恢复记录未写入磁盘";
inline constexpr const char* RECORDS_REPLACE_TEXT = "无法替换恢复记录";

// Device key -> the previous input-method id (may be empty).
using RestoreRecords = std::map<std::string, std::string>;

std::optional<std::filesystem::path> restore_records_path(AppHandle& app);

// A missing file reads as no records.
Result<RestoreRecords> load_restore_records(const std::filesystem::path& path);

// Temporary file, full flush, rename, folder flush; on failure the old file stays and the temporary goes.
Result<void> save_restore_records(const std::filesystem::path& path, const RestoreRecords& records);

Result<RestoreRecords> read_ime_restore_records(AppHandle& app);

// The lock around every read-change-rewrite of the records. Taken only while a device lock is held.
std::mutex& restore_records_mutex();

}  // namespace vornale
