// The console with the end-to-end test's commands added: the same entry, shell and embedded interface.
// VORNALE_E2E_SETUP_FAILS makes the setup hook fail with its value (after opening the trace log, as the real
// hook does before its first failing step), to check the fatal start-up path. Otherwise the setup hook
// registers only the keyboard sessions and the viewer relay (with a session manager that starts no session
// until a viewer names a device).
#include "e2e_commands.hpp"
#include "entry/entry.hpp"
#include "entry/run_events.hpp"
#include "setup/states/ime_sessions.hpp"
#include "setup/states/relay_state.hpp"
#include "stream/adb/adb_locate.hpp"
#include "stream/session/session_manager.hpp"
#include "support/trace_log.hpp"

#include <spawn.h>

#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* message = std::getenv("VORNALE_E2E_SETUP_FAILS")) {
    vornale::set_adb_stop_hook([](std::string_view reason, bool hard) { vornale::adb_stop_for_swap(reason, hard); });
    vornale::set_setup_hook([text = std::string(message)](vornale::AppHandle& app) -> vornale::Result<void> {
      vornale::trace_log_open(app.app_data_dir());
      // Like start-up's warm-up: an adb start-server still running when a later step fails.
      if (const char* adb = std::getenv("ADB")) {
        pid_t pid = 0;
        char* args[] = {const_cast<char*>(adb), const_cast<char*>("start-server"), nullptr};
        posix_spawn(&pid, adb, nullptr, nullptr, args, environ);
      }
      return vornale::fail(text);
    });
  } else {
    // The keyboard's states, so that the page can drive keyboard input on simulated instances, and the relay,
    // so that the page can connect to it.
    vornale::set_setup_hook([](vornale::AppHandle& app) -> vornale::Result<void> {
      app.states().manage(std::make_shared<vornale::ImeSessions>());
      const char* adb = std::getenv("ADB");
      app.states().manage(vornale::SessionManager::create(adb ? adb : "adb", "scrcpy-server", std::nullopt,
                                                          vornale::StreamErrorNotifier{}));
      app.states().manage(std::make_shared<vornale::RelayState>());
      return {};
    });
  }
  vornale::run(argc, argv, vornale::e2e::dispatch_with_test_commands);
}
