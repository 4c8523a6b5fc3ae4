/*
 * Supplies wall-clock milliseconds from one shared clock whose source can be replaced.
 */
#include "gesture/gesture_clock.hpp"

namespace vornale {

namespace {
std::uint64_t system_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

GestureClock& gesture_clock() {
  static GestureClock clock{system_wall_ms};
  return clock;
}

std::uint64_t gesture_now_ms() {
  auto& c = gesture_clock();
  // Calling an empty std::function would throw, so an unset source falls back to the system clock.
  return c.wall_ms ? c.wall_ms() : system_wall_ms();
}

}  // namespace vornale
