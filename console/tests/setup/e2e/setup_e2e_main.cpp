// End-to-end start of the console: the real entry, shell and web view (under Xvfb) run the setup hook on a
// private home folder; once storage initialisation has finished, the three databases' connections are
// checked (WAL, foreign keys, busy timeout) and the console exits with 0 when all hold, 1 otherwise, 2 when
// storage initialisation did not finish within 30 s.
#include "db/alias_db.hpp"
#include "db/drive_state.hpp"
#include "db/profile_store.hpp"
#include "dispatch/dispatcher.hpp"
#include "entry/entry.hpp"
#include "setup/setup_hook.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vornale;

fs::path g_home;

std::string pragma(sqlite::Connection& db, const char* name) {
  auto v = sqlite::query_text(db, std::string("PRAGMA ") + name);
  return v.ok() && *v ? **v : "<none>";
}

bool report(const char* name, sqlite::Connection& db) {
  const std::string journal = pragma(db, "journal_mode"), keys = pragma(db, "foreign_keys"),
                    busy = pragma(db, "busy_timeout");
  std::printf("setup-e2e: %s journal_mode=%s foreign_keys=%s busy_timeout=%s\n", name, journal.c_str(), keys.c_str(),
              busy.c_str());
  return journal == "wal" && keys == "1" && busy == "5000";
}

void check_when_ready(AppHandle* app) {
  using namespace std::chrono_literals;
  StateRegistry& states = app->states();
  for (int i = 0; i < 300; ++i) {  // bounded: 30 s
    auto status = states.try_get<DriveInitStatus>();
    const bool drive_done = status && (*status->record.lock())->status != DRIVE_STATUS_INITIALIZING;
    if (drive_done && states.try_get<ProfileLibraryState>()) {
      auto drive = states.try_get<DriveState>();
      bool ok = drive != nullptr;
      ok = report("main", **states.try_get<AliasDb>()->db.lock()) && ok;
      if (drive) ok = report("drive", (*drive->store.lock())->db) && ok;
      ok = report("profile", (*states.try_get<ProfileLibraryState>()->store.lock())->db) && ok;
      std::fflush(stdout);
      app->request_exit(ok ? 0 : 1);
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::puts("setup-e2e: storage initialisation did not finish");
  std::fflush(stdout);
  app->request_exit(2);
}

void make_private_home() {
  std::string pattern = (fs::temp_directory_path() / "vornale-setup-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::exit(3);
  g_home = pattern;
  setenv("HOME", g_home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR",
                           "VORNALE_STREAM_TRACE_DIR", "SCRCPY_SERVER_JAR", "ZQW_BRIDGE"}) {
    unsetenv(name);
  }
  fs::create_directories(g_home / "bin");
  fs::create_directories(g_home / "res");
  std::ofstream(g_home / "bin/adb") << "stand-in";
  std::ofstream(g_home / "res/scrcpy-server") << "stand-in";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_home, ec);
  });
}

}  // namespace

int main(int argc, char** argv) {
  make_private_home();
  static SetupDeps deps;
  deps.locate_adb = [](AppHandle&) { return std::optional<fs::path>(g_home / "bin/adb"); };
  deps.scrcpy_resource_dir = [](AppHandle&) { return std::optional<fs::path>(g_home / "res"); };
  set_setup_hook([](AppHandle& app) -> Result<void> {
    auto r = setup_hook(app, deps);
    if (r) std::thread(check_when_ready, &app).detach();
    return r;
  });
  run(argc, argv, [](Invoke&& invoke) { return dispatch_command(std::move(invoke)); });
}
