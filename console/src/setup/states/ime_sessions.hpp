#pragma once
// The keyboard sessions: per device an asynchronous lock (held across that device's adb work) and the live
// keyboard session bound to it.
#include "support/async_mutex.hpp"
#include "support/guarded.hpp"

#include <map>
#include <memory>
#include <string>

namespace vornale {

struct ImeSession {
  std::string window_label;  // the window that owns the session
  std::string session_id;
};

struct ImeSessions {
  Guarded<std::map<std::string, std::shared_ptr<AsyncMutex>>> device_locks;  // device key -> its lock
  Guarded<std::map<std::string, ImeSession>> sessions;                       // device key -> its session
};

}  // namespace vornale
