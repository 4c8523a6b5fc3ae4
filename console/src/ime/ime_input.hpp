#pragma once
// The keyboard input commands' work: one instance's input under its lock and session check, and the fan-out
// of one input to up to 128 instances at once, each answering on its own.
#include "ime/ime_broadcast.hpp"
#include "setup/states/ime_sessions.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vornale {

inline constexpr std::size_t IME_FAN_OUT_LIMIT = 128;
inline constexpr const char* SESSION_NOT_READY_TEXT = "键盘会话未就绪，请重新开启电脑键盘输入";
inline constexpr const char* INPUT_TASK_CRASHED_TEXT = "输入结果未知：任务异常，未自动重发";
inline constexpr const char* INPUT_RESULT_LOST_TEXT = "输入结果未知，未自动重发";
inline constexpr const char* FAN_OUT_LIMIT_TEXT = "一次最多同步 128 台设备";
inline constexpr const char* KEY_INVALID_TEXT = "按键参数无效";

// {device, ok, chunks | error, ms}; never fails as a whole.
boost::asio::awaitable<Json> ime_device_input(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                              std::string session_id, std::string device, ImeInput input);

// {ok, total, failed, results, ms}, or "一次最多同步 128 台设备".
boost::asio::awaitable<Result<Json>> ime_fan_out(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                 std::string session_id, std::vector<std::string> devices,
                                                 ImeInput input);

// Key code 0..288 and action 0 or 1.
bool is_valid_ime_key(std::int32_t keycode, std::int32_t action);

// {ok: true, chunks, ms}, or the instance's message.
boost::asio::awaitable<Result<Json>> ime_send_text(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                   std::string adb_host, std::string adb_port, std::string text,
                                                   std::string session_id);

}  // namespace vornale
