#pragma once
// The drive's two status reports: its start-up status and its current root with the free space there.
#include "db/drive_state.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornale {

// Space available to an unprivileged user on the folder's file system; none when it cannot be read.
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& dir);

// {status, error}; fails with "云盘初始化状态不可读取" when the status lock is broken.
Result<Json> drive_runtime_status(DriveInitStatus& status);

// {storageRoot, diskFreeBytes}; fails with "云盘库被占用" when the store lock is broken.
Result<Json> drive_get_config(DriveState& state);

}  // namespace vornale
