// The console as shipped, except for the key that verifies updates: the end-to-end run of the self-update signs
// its packages with a key pair it makes itself, and leaves the public key in the build folder (UPDATE_KEY_FILE),
// where this program reads it once the shell has loaded the updater. Never installed or shipped.
#include "console_setup_deps.hpp"
#include "dispatch/dispatcher.hpp"
#include "entry/entry.hpp"
#include "entry/run_events.hpp"
#include "stream/adb/adb_locate.hpp"
#include "support/updater_host.hpp"

#include <fstream>
#include <iterator>

using namespace vornale;

int main(int argc, char** argv) {
  set_setup_hook([deps = console_setup_deps()](AppHandle& app) -> Result<void> {
    if (auto host = app.states().try_get<UpdaterHost>()) {
      std::ifstream in(UPDATE_KEY_FILE);
      std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
      if (key.empty()) return fail(std::string("no update key in ") + UPDATE_KEY_FILE);
      host->pubkey = key;
    }
    return setup_hook(app, deps);
  });
  set_adb_stop_hook([](std::string_view reason, bool hard) { adb_stop_for_swap(reason, hard); });
  run(argc, argv, [](Invoke&& invoke) { return dispatch_command(std::move(invoke)); });
}
