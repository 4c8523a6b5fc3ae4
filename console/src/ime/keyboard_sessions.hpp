#pragma once
// Operations on the keyboard-session registry. The two table mutexes are held for one lookup or update each,
// never together and never across a wait; a table left broken by an earlier holder is used all the same.
#include "setup/states/ime_sessions.hpp"
#include "support/result.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

inline constexpr const char* SESSION_CLOSED_TEXT = "键盘会话已关闭";

// "<window label>/<session id>".
std::string ime_session_entry(std::string_view window_label, std::string_view session_id);

// The device's lock, created over an empty set of bound sessions on first use.
std::shared_ptr<ImeDeviceLock> ime_device_lock(ImeSessions& sessions, const std::string& device);

// Every (device key, lock) pair: every instance any keyboard operation touched.
std::vector<std::pair<std::string, std::shared_ptr<ImeDeviceLock>>> ime_device_locks(ImeSessions& sessions);

// The entries of all sessions, or of one window's; closed ones included.
std::set<std::string> ime_session_entries(ImeSessions& sessions, std::optional<std::string_view> window_label);

// Closes each entry; one never seen is registered closed, its label the text before its first "/".
void close_ime_sessions(ImeSessions& sessions, const std::set<std::string>& entries);

// The closed flag of the entry's session, creating an open one for the window when absent; fails with
// "键盘会话已关闭" when the session is closed.
Result<std::shared_ptr<std::atomic<bool>>> open_ime_session(ImeSessions& sessions, const std::string& entry,
                                                            std::string_view window_label);

}  // namespace vornale
