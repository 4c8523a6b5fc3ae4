#pragma once
// The console's entry point: assembles the application (opener, dialog and updater plugins, the command
// dispatcher, the window-event handler, the setup hook), builds the context on its own thread, and hands
// the main thread to the event loop for good.
#include "entry/run_events.hpp"
#include "shell/app.hpp"

namespace vornale {

// Installed before run(): the start-up setup, run on the main thread at the first ready event; its failure
// ends the process with "Failed to setup app: error encountered during setup hook: " and its text.
void set_setup_hook(SetupHook hook);

// Does not return. `dispatcher` takes every console command (framework commands never reach it).
[[noreturn]] void run(int argc, char** argv, InvokeHandler dispatcher);

}  // namespace vornale
