#pragma once
// One device of a gesture run: precheck through the box's automation agent (check, connect, screen state),
// screen size, optional wake and app launch, then its queue of rounds until the queue runs out, a stop, or
// three failed gestures. Everything it has to say goes into the shared run.
#include "gesture/gesture_run.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace vornale {

inline constexpr std::chrono::milliseconds GESTURE_REQUEST_LIMIT{15000};
inline constexpr std::uint64_t GESTURE_WAIT_SLICE_MS = 200;
inline constexpr std::uint64_t GESTURE_PATH_ALLOWANCE_MS = 120;

boost::asio::awaitable<void> gesture_device_runner(GestureRunPtr run, std::size_t index);

// "起手 800ms · tap 60ms · 共 12 个手势 · 间隔 3.5s · 长停顿 +20s"
std::string gesture_round_summary(const PlanRound& r);

// Pixel position of a normalised coordinate on a side of `size` pixels: rounded half away from zero and kept
// inside 0..size-1 (huge or negative fractions included).
int gesture_pixel(double fraction, int size);

// A duration in ms for timers, capped far beyond any real wait so it never overflows a clock.
std::chrono::milliseconds gesture_ms(std::uint64_t ms);

}  // namespace vornale
