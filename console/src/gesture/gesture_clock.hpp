#pragma once
// The gesture engine's wall clock and save period, replaceable in tests (ids, log stamps, start spread and the
// 5 s save all read from here; sleeps of the replay run on the runtime's own timers).
#include <chrono>
#include <cstdint>
#include <functional>

namespace vornale {

struct GestureClock {
  std::function<std::uint64_t()> wall_ms;              // ms since 1970 (UTC), 0 before 1970
  std::chrono::milliseconds persist_period{5000};      // between two saves of every run
};

// The process-wide clock: the system's wall clock and a 5 s period unless a test set others.
GestureClock& gesture_clock();
std::uint64_t gesture_now_ms();

}  // namespace vornale
