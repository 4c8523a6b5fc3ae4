/*
 * Keeps the registry of keyboard sessions and the table of per-device locks, each under its own
 * mutex. Opening a session hands out its shared closed flag, and closing sets that same flag, so
 * work already holding it sees the change. Nothing here erases an entry, so a closed session stays
 * closed.
 */
#include "ime/keyboard_sessions.hpp"

namespace vornale {

std::string ime_session_entry(std::string_view window_label, std::string_view session_id) {
  return std::string(window_label) + "/" + std::string(session_id);
}

std::shared_ptr<ImeDeviceLock> ime_device_lock(ImeSessions& sessions, const std::string& device) {
  auto table = sessions.device_locks.lock_anyway();
  auto& slot = (*table)[device];
  // Created under the table's mutex, so two first callers for one device get the same lock.
  if (!slot) slot = std::make_shared<ImeDeviceLock>();
  return slot;
}

std::vector<std::pair<std::string, std::shared_ptr<ImeDeviceLock>>> ime_device_locks(ImeSessions& sessions) {
  auto table = sessions.device_locks.lock_anyway();
  // A copy: callers can wait on the locks after the table's mutex is released, and the shared
  // pointers keep them alive.
  return {table->begin(), table->end()};
}

std::set<std::string> ime_session_entries(ImeSessions& sessions, std::optional<std::string_view> window_label) {
  auto table = sessions.sessions.lock_anyway();
  std::set<std::string> entries;
  for (const auto& [entry, session] : *table) {
    if (!window_label || session.window_label == *window_label) entries.insert(entry);
  }
  return entries;
}

void close_ime_sessions(ImeSessions& sessions, const std::set<std::string>& entries) {
  auto table = sessions.sessions.lock_anyway();
  for (const std::string& entry : entries) {
    auto it = table->find(entry);
    if (it == table->end()) {
      // Registering an unseen entry as closed makes a later open_ime_session for it fail instead
      // of starting a session after its release.
      ImeKeyboardSession session;
      const auto slash = entry.find('/');
      session.window_label = slash == std::string::npos ? std::string() : entry.substr(0, slash);
      it = table->emplace(entry, std::move(session)).first;
    }
    it->second.closed->store(true);
  }
}

Result<std::shared_ptr<std::atomic<bool>>> open_ime_session(ImeSessions& sessions, const std::string& entry,
                                                            std::string_view window_label) {
  auto table = sessions.sessions.lock_anyway();
  auto it = table->find(entry);
  if (it == table->end()) {
    ImeKeyboardSession session;
    session.window_label = std::string(window_label);
    it = table->emplace(entry, std::move(session)).first;
  }
  if (it->second.closed->load()) return fail(SESSION_CLOSED_TEXT);
  return it->second.closed;
}

}  // namespace vornale
