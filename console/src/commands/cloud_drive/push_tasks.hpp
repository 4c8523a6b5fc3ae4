#pragma once
// Reading and cancelling push tasks. A cancel is recorded in the state's cancelled set before the store is
// touched, so it counts even while a long operation holds the store.
#include "db/drive_state.hpp"
#include "dispatch/ordered_reply.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* PUSH_TASK_MISSING_TEXT = "任务不存在";
inline constexpr const char* PUSH_TASK_CANCELLED_TEXT = "任务已取消";

// {list: task summaries, newest first, total}.
Result<OrderedJson> drive_list_push_tasks(DriveState& state, std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> page_size);
// The task summary with its items.
Result<OrderedJson> drive_get_push_task(DriveState& state, const std::string& id);
// Marks the task cancelled and its waiting items canceled; the runner stops the uploads under way within about
// a second (each then canceled too), while an install the box has taken on is followed to its end.
Result<void> drive_cancel_push_task(DriveState& state, const std::string& id);

bool is_push_task_cancelled(DriveState& state, const std::string& id);

}  // namespace vornale
