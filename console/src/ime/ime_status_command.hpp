#pragma once
// The command that reports the console's input method on one instance; it takes no device lock.
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vornale {

inline constexpr const char* STATUS_TASK_CRASHED_TEXT = "输入法状态查询异常";

// The status object with the instance's restore record as `previous`.
boost::asio::awaitable<Result<Json>> ime_status(AppHandle& app, std::string adb_host, std::string adb_port);

}  // namespace vornale
