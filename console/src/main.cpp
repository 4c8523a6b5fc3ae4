// The console program: wires the subsystems' start-up steps into the setup hook, the adb stop into the exit,
// and every console command into the command table.
#include "console_setup_deps.hpp"
#include "dispatch/dispatcher.hpp"
#include "entry/entry.hpp"
#include "entry/run_events.hpp"
#include "stream/adb/adb_locate.hpp"

using namespace vornale;

int main(int argc, char** argv) {
  set_setup_hook([deps = console_setup_deps()](AppHandle& app) { return setup_hook(app, deps); });
  set_adb_stop_hook([](std::string_view reason, bool hard) { adb_stop_for_swap(reason, hard); });
  run(argc, argv, [](Invoke&& invoke) { return dispatch_command(std::move(invoke)); });
}
