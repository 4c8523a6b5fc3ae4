#pragma once
// The console's entry point: assembles the application (opener, dialog and updater plugins, the command
// dispatcher, the window-event handler, the setup hook), builds the context on its own thread, and hands
// the main thread to the event loop for good.
#include "shell/app.hpp"

#include <functional>
#include <string_view>

namespace vornale {

// Stops the adb server at the final exit ("app-exit", not hard). Installed by whoever owns adb.
using AdbStopHook = std::function<void(std::string_view reason, bool hard)>;

// Installed before run(): the start-up setup (run on the main thread at the first ready event) and the adb stop.
void set_setup_hook(SetupHook hook);
void set_adb_stop_hook(AdbStopHook hook);

// Does not return. `dispatcher` takes every console command (framework commands never reach it).
[[noreturn]] void run(int argc, char** argv, InvokeHandler dispatcher);

// The run-event handler: the exit hold on an exit request, the adb stop on the final exit.
void on_run_event(AppHandle& app, RunEvent& event);

// The window-event handler: a destroyed window hands its label to the keyboard subsystem.
void window_event_handler(AppHandle& app, const WindowEvent& event);

}  // namespace vornale
