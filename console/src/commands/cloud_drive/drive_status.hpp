#pragma once
// The drive's two status reports: its start-up status and its current root with the free space there.
#include "db/drive_state.hpp"
#include "support/strict_json.hpp"

namespace vornale {

// {status, error}; fails with "云盘初始化状态不可读取" when the status lock is broken.
Result<Json> drive_runtime_status(DriveInitStatus& status);

// {storageRoot, diskFreeBytes}; fails with "云盘库被占用" when the store lock is broken.
Result<Json> drive_get_config(DriveState& state);

}  // namespace vornale
