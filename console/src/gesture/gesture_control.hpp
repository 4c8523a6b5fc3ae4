#pragma once
// What the gesture commands do to the registry and its runs. Pause, stop and supply leave a run or device that
// has already ended as it is (its final phase reaches the stored record), and answer as on success.
#include "db/alias_db.hpp"
#include "gesture/gesture_run.hpp"
#include "support/app_handle.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* GESTURE_NO_TARGETS_TEXT = "没有可用的目标云机";
inline constexpr const char* GESTURE_RUN_MISSING_TEXT = "运行不存在";
inline constexpr const char* GESTURE_SUPPLY_MISSING_TEXT = "运行不存在（可能已结束）";

// Checks the plan, registers the run under an id no registered or stored run has, starts its driver on the
// runtime and answers the id.
Result<std::string> gesture_run_start(AppHandle* app, GestureRunRegistry& runs, const RunPlan& plan);
OrderedJson gesture_run_status(GestureRunRegistry& runs, const std::optional<std::string>& run_id);
Result<std::uint64_t> gesture_run_supply(GestureRunRegistry& runs, const std::string& run_id,
                                         const std::vector<SupplyItem>& items);
Result<void> gesture_run_pause(GestureRunRegistry& runs, const std::string& run_id, bool paused,
                               const std::optional<std::string>& machine);
Result<void> gesture_run_stop(GestureRunRegistry& runs, const std::string& run_id,
                              const std::optional<std::string>& machine);

}  // namespace vornale
