#pragma once
// Push tasks whose runner died with the previous process are settled at start-up: their in-flight and
// waiting items get a final status, and each task a final status from its items.
#include "db/sqlite.hpp"

#include <cstdint>

namespace vornale {

inline constexpr const char* PUSH_INSTALL_UNKNOWN_TEXT =
    "控制台已重启,在途安装结果未知,先核实宿主任务和设备,禁止直接重试";
inline constexpr const char* PUSH_TRANSFER_UNKNOWN_TEXT = "控制台已重启,这条推送结果未取回(可重试)";
inline constexpr const char* PUSH_NOT_STARTED_TEXT = "控制台已重启,这条还没开始(可重试)";

// Runs the three statements in order without a transaction; the first failure stops it. Returns the number
// of items changed by the first two.
Result<std::int64_t> settle_push_tasks_in_flight(sqlite::Connection& db);

}  // namespace vornale
