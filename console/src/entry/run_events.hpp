#pragma once
// The handlers run() installs: run events (the exit hold on an exit request; the gesture runs' last save and the
// adb stop on the final exit) and window events (a destroyed window hands its label to the keyboard subsystem).
#include "shell/run_event.hpp"
#include "support/app_handle.hpp"

#include <functional>
#include <string_view>

namespace vornale {

// Stops the adb server at the final exit ("app-exit", not hard). Installed by whoever owns adb.
using AdbStopHook = std::function<void(std::string_view reason, bool hard)>;
void set_adb_stop_hook(AdbStopHook hook);

void on_run_event(AppHandle& app, RunEvent& event);
void window_event_handler(AppHandle& app, const WindowEvent& event);

}  // namespace vornale
