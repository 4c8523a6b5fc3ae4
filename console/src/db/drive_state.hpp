#pragma once
// The cloud drive's registered states: the open store with its cancelled push ids, and its start-up status.
#include "db/drive_store.hpp"
#include "support/guarded.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vornale {

inline constexpr const char* DRIVE_STORE_LOCKED_TEXT = "云盘库被占用";
inline constexpr const char* DRIVE_INIT_STATUS_UNREADABLE_TEXT = "云盘初始化状态不可读取";

inline constexpr const char* DRIVE_STATUS_INITIALIZING = "initializing";
inline constexpr const char* DRIVE_STATUS_READY = "ready";
inline constexpr const char* DRIVE_STATUS_FAILED = "failed";

// File work that runs under the storage root without the store mutex (an import's copy and probe). A move of
// the root waits, holding the store mutex, until none is running; new work can only begin under that mutex.
class DriveDiskWork {
 public:
  // Called with the store mutex held.
  void begin() {
    std::lock_guard l(m_);
    ++active_;
  }
  void end() {
    std::lock_guard l(m_);
    if (--active_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock l(m_);
    idle_.wait(l, [this] { return active_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable idle_;
  int active_ = 0;
};

// Registered by storage initialisation only when the store opened. The members have their own locks, so
// marking a push cancelled never waits for database work.
struct DriveState {
  explicit DriveState(DriveStore s) : store(std::move(s)) {}
  Guarded<std::set<std::string>> cancelled_push_ids;
  Guarded<DriveStore> store;
  DriveDiskWork disk_work;
};

struct DriveInitRecord {
  std::string status = DRIVE_STATUS_INITIALIZING;
  std::optional<std::string> error;  // set only when the status is "failed"
};

// Registered by the setup hook as "initializing"; storage initialisation sets it once.
struct DriveInitStatus {
  Guarded<DriveInitRecord> record;
};

}  // namespace vornale
