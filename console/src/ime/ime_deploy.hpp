#pragma once
// Making the console's input method the instance's active one for one keyboard session of one window: record
// the previous input method, install or upgrade the package when needed, enable and select the service, bind
// the session to the instance.
#include "ime/ime_queries.hpp"
#include "setup/states/ime_sessions.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace vornale {

inline constexpr const char* IME_APK_ENV = "VORNALE_IME_APK";

inline constexpr const char* SESSION_ID_INVALID_TEXT = "键盘会话标识无效";
inline constexpr const char* WINDOW_GONE_TEXT = "窗口已关闭，已取消准备键盘";
inline constexpr const char* DEPLOY_TASK_CRASHED_TEXT = "输入法准备任务异常";
inline constexpr const char* DEPLOY_ABANDONED_TEXT = "窗口已关闭，准备已取消；未完成的恢复将自动重试";
inline constexpr const char* PACKAGE_NOT_FOUND_TEXT = "未找到 vornale-ime.apk（resources/adb-ime/ 或 tools/adb-ime/dist/）";
inline constexpr const char* DEPLOY_CANCELLED_TEXT = "输入法准备已取消";
inline constexpr const char* DEVICE_IME_NEWER_TEXT = "设备输入法版本较新，请先更新桌面客户端";
inline constexpr const char* INSTALL_FAILED_TEXT = "输入法安装或版本校验失败";
inline constexpr const char* ENABLE_TIMEOUT_TEXT = "输入法未进入系统启用列表（安装后注册超时，可重试或手动 ime enable）";
inline constexpr const char* SELECT_FAILED_TEXT = "切换默认输入法失败";

// 1 to 128 ASCII letters, digits or hyphens.
bool is_valid_session_id(std::string_view id);

// Records the device's previous input method unless it already has one (never the console's own).
Result<void> record_previous_ime(AppHandle& app, const std::string& device, const std::string& id);

// $VORNALE_IME_APK, <resources>/resources/adb-ime/vornale-ime.apk, <source>/../tools/adb-ime/dist/vornale-ime.apk.
Result<std::filesystem::path> locate_ime_package(AppHandle& app);

// Blocking; the device's lock is held by the caller. Looks at the closed flag between its steps.
Result<ImeStatus> deploy_ime_job(AppHandle& app, const std::string& device, bool force_install,
                                 const std::shared_ptr<std::atomic<bool>>& closed);

// {ok: true, status}.
boost::asio::awaitable<Result<Json>> ime_deploy(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                std::string adb_host, std::string adb_port, bool force_install,
                                                std::string session_id);

}  // namespace vornale
