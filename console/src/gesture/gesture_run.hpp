#pragma once
// A live gesture run: its fixed settings, its state behind one lock (phase, log, per-device state) and the
// stop and pause flags, which are read without the lock. Shared by the registry, the driver, the device
// runners and the commands; the registry's lock and a run's lock are never held together.
#include "dispatch/ordered_reply.hpp"
#include "gesture/gesture_plan.hpp"
#include "setup/states/gesture_run_registry.hpp"
#include "support/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::size_t GESTURE_LOG_LINES = 200;

struct GestureDeviceState {
  std::string machine;
  std::string label;
  std::string host_ip;
  std::string phase = "queued";
  std::string last_sample;
  std::string message;
  std::deque<PlanRound> pending_rounds;
  Flag stop_flag = new_flag();
  Flag pause_flag = new_flag();
  std::uint64_t next_in_ms = 0;
  std::uint32_t fails = 0;
  std::uint32_t round = 0;
  bool runner_ended = false;  // its runner has finished: later pause, stop and supply leave it alone
};

struct GestureRunState {
  std::string phase = "preparing";
  std::string message;
  std::deque<std::string> logs;
  std::vector<GestureDeviceState> devices;
  std::uint64_t finished_at_ms = 0;
  bool ended = false;  // the driver wrote the final phase
};

struct GestureRun {
  std::string id;
  std::string macro_name;
  std::string payload_json;
  std::string open_app;
  bool wake_screen = false;
  std::uint64_t concurrency = 1;
  std::uint64_t started_at_ms = 0;
  Flag stop_flag = new_flag();
  Flag pause_flag = new_flag();
  Guarded<GestureRunState> state;

  // Set when the console quits: no device of the run begins another round, so that the last save counts every
  // round the agents were sent. Never cleared; the process ends.
  std::atomic<bool> quitting{false};
  // Devices inside a round, from its first gesture until the round is counted.
  std::atomic<int> rounds_in_play{0};

  // Saves of this run go one at a time, so an older snapshot never lands after a newer one.
  std::mutex save_mutex;
  // The values of the last committed save of the run's final state (guarded by save_mutex), so that a run
  // that ended but stays in the registry is not written again each period; empty otherwise.
  std::string last_final_save;
};

using GestureRunPtr = std::shared_ptr<GestureRun>;

// The run made from a checked plan, in phase "preparing".
GestureRunPtr gesture_run_make(const RunPlan& plan, std::string id, std::uint64_t started_at_ms);

// "HH:MM:SS text" in UTC; the oldest line goes once 200 are kept. The caller holds the run's lock.
void gesture_run_log(GestureRunState& s, const std::string& text);
std::string gesture_log_stamp(std::uint64_t ms);

struct GestureDeviceSnapshot {
  std::string machine, label, host_ip, phase;
  std::uint32_t round = 0, fails = 0;
  std::uint64_t next_in_ms = 0;
  std::string last_sample, message;
  std::size_t remaining = 0;
  std::vector<PlanRound> next_rounds;
};

struct GestureRunSnapshot {
  std::string id, macro_name, payload_json, phase;
  std::size_t total = 0, done = 0;
  std::string message;
  std::vector<std::string> logs;
  std::uint64_t started_at_ms = 0, finished_at_ms = 0;
  std::vector<GestureDeviceSnapshot> devices;
};

// A copy of the run's view; the caller holds the run's lock.
GestureRunSnapshot gesture_run_snapshot(const GestureRun& run, const GestureRunState& s);
// The run's view, or nothing when its lock is broken.
std::optional<GestureRunSnapshot> gesture_run_snapshot_now(GestureRun& run);
OrderedJson gesture_snapshot_json(const GestureRunSnapshot& s);

// Registry operations: each holds the registry's lock only for its map operation. A broken registry lock
// reads as empty and skips changes.
GestureRunPtr gesture_run_get(GestureRunRegistry& reg, const std::string& id);
std::vector<GestureRunPtr> gesture_run_list(GestureRunRegistry& reg);
// Inserts under the run's id unless that id is taken.
enum class Insert { DONE, TAKEN, BROKEN };
Insert gesture_run_insert_new(GestureRunRegistry& reg, const GestureRunPtr& run);
void gesture_run_remove_id(GestureRunRegistry& reg, const std::string& id);

}  // namespace vornale
