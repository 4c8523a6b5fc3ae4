#pragma once
// Ending keyboard sessions and giving instances their previous input methods back: the restore pass for a set
// of ended sessions (release command, destroyed window, exit), the exit restore with its 10 s cap, and the
// recovery loop that retries pending records.
#include "setup/states/ime_sessions.hpp"
#include "support/app_handle.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>

namespace vornale {

inline constexpr const char* RESTORE_JOB_CRASHED_TEXT = "恢复任务异常";
inline constexpr const char* IME_RECOVERED_EVENT = "ime-recovered";

// Closes the entries, then visits every instance any keyboard work touched, all at once. {ok, failed}.
boost::asio::awaitable<Json> restore_sessions(AppHandle& app, std::set<std::string> entries);

// Lets go of the entries on one instance and restores it when nothing holds it any more. A failure is
// {device, error}; nothing when there was nothing to do or the restore succeeded.
boost::asio::awaitable<std::optional<Json>> restore_device_job(AppHandle& app, std::string device,
                                                               std::shared_ptr<ImeDeviceLock> lock,
                                                               std::set<std::string> entries);

// Restores for at most the exit deadline (10 s), then asks the application to exit with the code.
boost::asio::awaitable<void> exit_restore_task(AppHandle& app, int exit_code);

// One pass over the pending records: instances whose lock is free and that no session holds are restored.
boost::asio::awaitable<void> ime_recovery_pass(AppHandle& app);
// A pass at once, then one every 15 s after the previous one ended; never ends.
boost::asio::awaitable<void> ime_recovery_loop(AppHandle& app);
// Starts the loop on the async runtime.
void start_ime_recovery_loop(AppHandle& app);

// On the window-destroyed event: closes the window's sessions at once and starts their restore pass.
void release_window_sessions(AppHandle& app, std::string_view window_label);

// The reply of ime_release_session.
boost::asio::awaitable<Json> ime_release_session(AppHandle& app, std::string window_label, std::string session_id);

}  // namespace vornale
