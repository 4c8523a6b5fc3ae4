#pragma once
// Durable record of gesture runs in the main database: every run of the registry saved every 5 s and once more
// when it ends (one save at a time per run, so an older snapshot never lands after a newer one), the history
// the interface reads after a restart, and dismissing a stored run that never finished.
#include "db/alias_db.hpp"
#include "gesture/gesture_run.hpp"
#include "support/app_handle.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* GESTURE_DISMISS_DEFAULT_REASON = "手动结束（未续跑）";
inline constexpr const char* GESTURE_ALREADY_ENDED_TEXT = "这条运行已经结束过了";

// Writes the run's current state; silent on every failure (no database yet, broken lock, failed statement).
void gesture_run_persist(AppHandle* app, const GestureRunPtr& run);
// The same on a blocking worker, so the runtime's threads never wait for the database.
boost::asio::awaitable<void> gesture_run_persist_async(AppHandle* app, GestureRunPtr run);

// The console is quitting in an orderly way: no device begins another round, the rounds under way are given up
// to `round_wait` to be counted, and every run of the registry is saved once more, so that the stored rounds are
// those the agents were sent. Blocks its caller; afterwards the runs hold still until the process ends.
inline constexpr std::chrono::milliseconds GESTURE_EXIT_ROUND_WAIT{3000};
void gesture_runs_save_at_exit(AppHandle& app, std::chrono::milliseconds round_wait = GESTURE_EXIT_ROUND_WAIT);

// Starts the loop that saves every registered run each period, for the life of the process.
void gesture_persist_loop(AppHandle& app);

// The stored texts of a run: its options and its targets (compact, keys in byte order).
std::string gesture_options_json(const std::string& macro_name, const std::string& payload_json);
std::string gesture_targets_json(const GestureRunSnapshot& s);

Result<Json> gesture_run_history(AliasDb& db, std::uint32_t limit);
Result<Json> gesture_run_dismiss(AliasDb& db, const std::string& run_id, const std::string& reason);

}  // namespace vornale
