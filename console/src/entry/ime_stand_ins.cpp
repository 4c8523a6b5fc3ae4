/*
 * Answers the keyboard-restore calls with nothing to do: reads come back empty, a destroyed window
 * is ignored, and the exit task asks for the exit at once.
 */
#include "entry/ime_stand_ins.hpp"

namespace vornale::ime_stand_in {

Result<std::map<std::string, ImeRestoreRecord>> read_ime_restore_records(AppHandle&) {
  return std::map<std::string, ImeRestoreRecord>{};
}

std::set<std::string> ime_session_devices(const ImeSessions&, std::optional<std::string_view>) { return {}; }

boost::asio::awaitable<void> exit_restore_task(AppHandle& app, int exit_code) {
  app.request_exit(exit_code);
  co_return;
}

void on_window_destroyed(AppHandle&, std::string_view) {}

}  // namespace vornale::ime_stand_in
