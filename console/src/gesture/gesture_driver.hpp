#pragma once
// The run driver: marks the run running, starts one device runner per device under the run's concurrency
// (spreading the starts by a pseudo-random delay), waits for all of them, writes the end and saves the run.
#include "gesture/gesture_run.hpp"
#include "support/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace vornale {

// The start delay of a further device at wall-clock ms `now_ms`: 0 when it is 200 ms or less.
std::uint64_t gesture_stagger_ms(std::uint64_t now_ms, std::uint64_t stagger_max_ms);

boost::asio::awaitable<void> gesture_run_task(AppHandle* app, GestureRunPtr run, std::size_t device_count,
                                              std::uint64_t permits, std::uint64_t stagger_max_ms);

}  // namespace vornale
