#pragma once
// Every adb request of keyboard input: a read-only query may be rerun once after reconnecting the instance;
// a change is never rerun, and an unknown outcome says so. Blocking: run it on a blocking worker.
#include "support/child_process.hpp"
#include "support/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr const char* IME_ADB_LABEL = "ADB 输入法请求";
inline constexpr const char* ADB_CONNECT_LABEL = "adb connect";
inline constexpr const char* CHANGE_UNKNOWN_TEXT = "修改结果未知：ADB 请求未完成，未自动重发";
inline constexpr const char* DEVICE_OFFLINE_TEXT = "设备离线，输入未确认";
inline constexpr const char* DEVICE_UNAUTHORIZED_TEXT = "设备尚未授权 ADB";

inline constexpr std::chrono::seconds IME_REQUEST_TIMEOUT{8};
inline constexpr std::chrono::seconds IME_INSTALL_TIMEOUT{90};
inline constexpr std::chrono::seconds IME_RECONNECT_TIMEOUT{5};

// adb -s DEVICE ARGS… with the label "ADB 输入法请求".
ProcessResult run_ime_adb_command(const std::string& adb, const std::string& device,
                                  const std::vector<std::string>& args, std::chrono::seconds timeout);

// The arguments joined with blanks begin with one of the four query prefixes.
bool is_read_only_ime_query(const std::vector<std::string>& args);

// "ADB 请求失败（退出码 Some(1)），修改结果未知，请勿自动重发" (None for a signal).
std::string adb_request_failed_text(int exit_code);

// adb's trimmed output, or the user-facing failure.
Result<std::string> ime_adb_request(const std::string& adb, const std::string& device,
                                    const std::vector<std::string>& args, std::chrono::seconds timeout);

}  // namespace vornale
