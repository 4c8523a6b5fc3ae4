#pragma once
// The keyboard sessions: per device an asynchronous lock, fair in arrival order and held across that device's
// adb work, guarding the session entries bound to the device; per session entry ("<window label>/<session id>")
// the owning window's label and a closed flag that, once set, refuses any further deployment. Nothing is ever
// removed from either table.
#include "support/async_mutex.hpp"
#include "support/guarded.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vornale {

struct ImeDeviceLock {
  AsyncMutex mutex;
  std::set<std::string> bound;  // session entries bound to the device; read and changed only while mutex is held
};

struct ImeKeyboardSession {
  std::string window_label;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);  // only ever set
};

struct ImeSessions {
  Guarded<std::map<std::string, std::shared_ptr<ImeDeviceLock>>> device_locks;  // device key -> its lock
  Guarded<std::map<std::string, ImeKeyboardSession>> sessions;                 // session entry -> its session
};

}  // namespace vornale
