// The console as shipped, except that its gesture engine refuses every start: the end-to-end run of the gesture
// pages checks that the page then runs the loop itself. Never installed or shipped.
#include "console_setup_deps.hpp"
#include "dispatch/dispatcher.hpp"
#include "entry/entry.hpp"
#include "entry/run_events.hpp"
#include "stream/adb/adb_locate.hpp"

using namespace vornale;

int main(int argc, char** argv) {
  set_setup_hook([deps = console_setup_deps()](AppHandle& app) { return setup_hook(app, deps); });
  set_adb_stop_hook([](std::string_view reason, bool hard) { adb_stop_for_swap(reason, hard); });
  run(argc, argv, [](Invoke&& invoke) {
    if (invoke.command == "gesture_run_start") {
      invoke.responder->reject("手势引擎不可用");
      return true;
    }
    return dispatch_command(std::move(invoke));
  });
}
