#pragma once
// Bringing the drive database back in line with the storage root: unknown files under files/ are added where
// they lie, ready rows whose file has gone become lost, lost rows whose file is back become ready again, and
// rows still lacking a thumbnail (or package details) are probed again, at most RESCAN_BACKFILL_LIMIT per run.
// Holds the store mutex for the whole run.
#include "db/drive_state.hpp"
#include "dispatch/channel.hpp"

namespace vornale {

inline constexpr const char* DRIVE_RESCAN_TASK_CRASHED_TEXT = "扫描任务异常: ";
inline constexpr int RESCAN_BACKFILL_LIMIT = 200;

struct RescanCounts {
  std::uint64_t imported = 0;
  std::uint64_t lost = 0;
  std::uint64_t thumbs = 0;
  std::uint64_t restored = 0;  // lost rows whose file was readable again
};

// Blocking. Sends {"type":"rescan_done", imported, lost, thumbs, restored} on `channel` (may be null) when the
// run completes.
Result<RescanCounts> drive_rescan(DriveState& state, Channel* channel);

}  // namespace vornale
