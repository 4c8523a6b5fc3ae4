#pragma once
// Giving an instance its previous input method back, and the command with which a window gives up its
// keyboard on one instance.
#include "setup/states/ime_sessions.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* RESTORE_UNLOCATED_TEXT = "无法定位恢复记录";
inline constexpr const char* NO_RESTORABLE_IME_TEXT = "没有可恢复的输入法，请在云机设置中启用系统键盘";
inline constexpr const char* PREVIOUS_UNSAFE_TEXT = "原输入法记录无效，未更改设备";
inline constexpr const char* RESTORE_NOT_TAKEN_TEXT = "输入法恢复尚未确认，将保留记录重试";
inline constexpr const char* RESTORE_UNCONFIRMED_TEXT = "恢复尚未确认，保留记录重试";
inline constexpr const char* RESTORE_TASK_CRASHED_TEXT = "输入法恢复任务异常";

// The instance's input method after the restore; its record goes only once that is verified. Blocking; the
// caller holds the device's lock.
Result<std::string> restore_device_ime(AppHandle& app, const std::string& device,
                                       const std::optional<std::string>& previous);

// {ok, shared} | {ok, skipped} | {ok, current}.
boost::asio::awaitable<Result<Json>> ime_restore(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                 std::string adb_host, std::string adb_port,
                                                 std::optional<std::string> previous, std::string session_id);

}  // namespace vornale
