#pragma once
// What the entry calls of the keyboard input subsystem, as empty stand-ins until that subsystem lands: no
// restore records, no live sessions, nothing to restore. They sit in their own namespace so the real ones
// replace them by changing the one alias in exit_hold.cpp and entry.cpp.
#include "support/app_handle.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vornale::ime_stand_in {

struct ImeRestoreRecord {
  std::string previous;  // the device's input method before the console switched it
};

// The registry of keyboard sessions; never registered while these stand-ins are in place.
struct ImeSessions {};

// The pending restore records keyed by device key.
Result<std::map<std::string, ImeRestoreRecord>> read_ime_restore_records(AppHandle& app);

// The device keys of all keyboard sessions, or of those owned by one window.
std::set<std::string> ime_session_devices(const ImeSessions& sessions, std::optional<std::string_view> window);

// Restores the devices with live sessions (10 s at most), then asks the application to exit with the code.
boost::asio::awaitable<void> exit_restore_task(AppHandle& app, int exit_code);

// Starts restoring the devices whose keyboard sessions the destroyed window owned; returns at once.
void on_window_destroyed(AppHandle& app, std::string_view label);

}  // namespace vornale::ime_stand_in
