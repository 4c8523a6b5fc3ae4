#pragma once
// The console's adb client for device sessions: blocking operations that run adb as a child process and judge
// its output, and the recovery procedures for stale transports, a stuck adb server and booting instances.
// Call them on blocking workers (adb_async.hpp has the awaitable forms).
#include "stream/trace/trace.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

// Set by the session when the attempt is over; the procedures only read it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds ADB_CONNECT_PORT_PROBE{600};
inline constexpr std::chrono::milliseconds ADB_RESTART_PORT_PROBE{500};
inline constexpr std::chrono::milliseconds ADB_DISCONNECT_LIMIT{2000};
inline constexpr std::chrono::milliseconds ADB_CONNECT_LIMIT{3000};
inline constexpr std::chrono::milliseconds ADB_CONNECT_WAIT_ONLINE_LIMIT{1500};
inline constexpr int ADB_CONNECT_ATTEMPTS = 4;
inline constexpr int ADB_STATE_POLLS = 10;
inline constexpr std::chrono::milliseconds ADB_STATE_POLL_GAP{60};
inline constexpr std::chrono::seconds ADB_RESTART_SPACING{60};
// Commands that the procedures would otherwise run until adb exits: each gets a deadline well beyond what a
// healthy adb server and instance need, so a wedged server or a hung instance cannot hold a session.
inline constexpr std::chrono::seconds ADB_GET_STATE_LIMIT{5};
inline constexpr std::chrono::seconds ADB_SIZE_PROBE_LIMIT{10};
inline constexpr std::chrono::seconds ADB_PUSH_LIMIT{120};
inline constexpr std::chrono::seconds ADB_SERVER_LIMIT{15};  // kill-server, start-server

inline constexpr const char* ERR_DEVICE_STARTING = "ERR_DEVICE_STARTING|";

// "ERR_DEVICE_STARTING|等待云机ADB上线: 端口未监听（<target>）"
std::string device_starting_port_closed(std::string_view target);

// The process-wide record of the last adb server restart: at most one restart per 60 s, whichever device asks.
class AdbRestartGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Claims a restart now, or refuses when the last one was less than 60 whole seconds ago (or the clock
  // reads earlier than it).
  bool try_claim();
  // Tests: a fake clock, and forgetting the last restart.
  void set_clock(std::function<Clock::time_point()> now);
  void reset();

 private:
  std::mutex mutex_;
  std::function<Clock::time_point()> now_;  // guarded by mutex_; empty = the steady clock
  std::optional<Clock::time_point> last_;   // guarded by mutex_
};

AdbRestartGate& adb_restart_gate();

std::optional<std::string> adb_get_state(const std::filesystem::path& adb, std::string_view serial);
bool adb_state_is_device(const std::filesystem::path& adb, std::string_view serial);

// Whether the target accepts a TCP connection within the limit (per resolved address). A connection that was
// accepted and then reset at once still counts: something listens there.
bool adb_port_open(std::string_view target, std::chrono::milliseconds limit);

// kill-server then start-server; false when refused by the 60 s spacing.
bool adb_restart_server(const std::filesystem::path& adb);

// Full recovery: true when adb had to connect the instance, false when it was already online.
Result<bool> adb_ensure_connected(const std::filesystem::path& adb, std::string_view target, const TraceSpanPtr& span,
                                  const CancelFlag& cancel);

// Short procedure for a possibly booting instance; failures read "ERR_DEVICE_STARTING|...".
Result<bool> adb_connect_wait_online(const std::filesystem::path& adb, std::string_view target,
                                     const TraceSpanPtr& span, const CancelFlag& cancel);

// True when the file on the instance is missing or its size differs from local_size.
Result<bool> adb_remote_size_differs(const std::filesystem::path& adb, std::string_view serial,
                                     std::string_view remote_path, std::uint64_t local_size);

Result<void> adb_push(const std::filesystem::path& adb, std::string_view serial, const std::filesystem::path& local,
                      std::string_view remote_path);

}  // namespace vornale
