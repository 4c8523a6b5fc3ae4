#pragma once
// Keyboard input's own blocking workers. A fan-out to 128 instances holds one worker per instance for up to
// 8 s per broadcast, and restores run beside it; on the shared pool (64 workers) a slow instance would make
// the others queue behind it.
#include "support/app_handle.hpp"
#include "support/runtime.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vornale {

inline constexpr unsigned KEYBOARD_BLOCKING_THREADS = 192;

boost::asio::any_io_executor keyboard_blocking_executor();

// Runs fn on a keyboard worker and resumes the awaiting coroutine on its own executor.
template <class F>
auto run_keyboard_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking_on(keyboard_blocking_executor(), std::move(fn));
}

// The adb program for keyboard work: locate_adb's answer, else the bare name "adb" (found on the search path).
std::string ime_adb_path(AppHandle& app);

// The waits of keyboard input, replaceable by tests: the deployment's clock and pauses, the exit deadline and
// the recovery loop's pause.
struct KeyboardTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::chrono::milliseconds exit_deadline{10'000};
  std::chrono::milliseconds recovery_pause{15'000};
};

// Set before any keyboard work starts (tests); read by it afterwards.
KeyboardTiming& keyboard_timing();

}  // namespace vornale
