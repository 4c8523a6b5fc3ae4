/*
 * Runs the console's start-up: finds the adb, server jar and bridge files, registers shared state
 * with the application, opens the main database and queues the storage initialisation. The steps
 * that tests or the entry may replace come in through SetupDeps, and an unset one is skipped or
 * has a fallback here. A missing adb, jar or application-data folder, or a database that does not
 * open, ends start-up with a failure. The order matters, since later steps rely on files and
 * states that earlier ones put in place.
 */
#include "setup/setup_hook.hpp"

#include "db/drive_state.hpp"
#include "db/path_text.hpp"
#include "setup/app_paths.hpp"
#include "setup/legacy_copy.hpp"
#include "setup/states/backup_transfers.hpp"
#include "setup/states/gesture_run_registry.hpp"
#include "setup/states/ime_sessions.hpp"
#include "setup/states/relay_state.hpp"
#include "setup/states/served_file_registry.hpp"
#include "setup/states/staged_uploads.hpp"
#include "setup/storage_init.hpp"
#include "support/panic_hook.hpp"
#include "support/runtime.hpp"
#include "support/trace_log.hpp"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  // Symlinks are followed, so a link to a regular file counts.
  return fs::is_regular_file(p, ec);
}

// An environment path that is set, valid UTF-8 and names a regular file.
std::optional<fs::path> env_file(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string_view text(v);
  if (utf8_lossy(text) != text) return std::nullopt;
  fs::path p{std::string(text)};
  if (!regular_file_at(p)) return std::nullopt;
  return p;
}

void run_on_blocking_pool(std::function<void()> task) {
  boost::asio::post(Runtime::global().blocking_executor(), std::move(task));
}

}  // namespace

std::optional<fs::path> resolve_server_jar(const std::optional<fs::path>& scrcpy_dir) {
  // An override that is unset or unusable is not an error; the search moves on to the resource
  // folder.
  if (auto p = env_file(SERVER_JAR_ENV)) return p;
  if (!scrcpy_dir) return std::nullopt;
  fs::path jar = *scrcpy_dir / "scrcpy-server";
  if (!regular_file_at(jar)) return std::nullopt;
  return jar;
}

std::optional<fs::path> resolve_bridge_path(const std::optional<fs::path>& resource_dir,
                                            const fs::path& build_source_dir) {
  if (auto p = env_file(BRIDGE_ENV)) return p;
  std::vector<fs::path> candidates;
  if (resource_dir) {
    // With a resource folder of /r the order is /r/bridge/zqw-bridge,
    // /r/resources/bridge/zqw-bridge, then the build tree. The first regular file wins.
    candidates.push_back(*resource_dir / "bridge" / "zqw-bridge");
    candidates.push_back(*resource_dir / "resources" / "bridge" / "zqw-bridge");
  }
  candidates.push_back(build_source_dir / "resources" / "bridge" / "zqw-bridge");
  for (const auto& c : candidates) {
    if (regular_file_at(c)) return c;
  }
  return std::nullopt;
}

Result<void> setup_hook(AppHandle& app, const SetupDeps& deps) {
  StateRegistry& states = app.states();

  const std::optional<fs::path> adb = deps.locate_adb ? deps.locate_adb(app) : std::nullopt;
  // An unset locator counts as adb not found. Both file checks come before any state is registered
  // or loop started, so these failures leave nothing behind.
  if (!adb) return fail(ADB_NOT_FOUND_TEXT);
  const std::optional<fs::path> jar =
      resolve_server_jar(deps.scrcpy_resource_dir ? deps.scrcpy_resource_dir(app) : std::nullopt);
  if (!jar) return fail(JAR_NOT_FOUND_TEXT);

  trace_log_open(app.app_data_dir());
  StreamErrorNotifier notifier = make_stream_error_notifier(app);
  // Unlike adb and the jar, the bridge is optional: an empty result is passed on and start-up
  // continues.
  const SessionPaths paths{*adb, *jar, resolve_bridge_path(app.resource_dir(), deps.build_source_dir)};

  if (deps.register_session_manager) deps.register_session_manager(app, paths, notifier);
  states.manage(std::make_shared<RelayState>());
  states.manage(std::make_shared<ImeSessions>());
  if (deps.start_ime_recovery_loop) deps.start_ime_recovery_loop(app);
  install_panic_hook();
  if (deps.start_adb_warm_up) deps.start_adb_warm_up(app, paths.adb);
  // Managed before the persistence loop starts, so the registry is already there for the loop to
  // look up.
  states.manage(std::make_shared<GestureRunRegistry>());
  if (deps.start_gesture_persist_loop) deps.start_gesture_persist_loop(app);

  const std::optional<fs::path> app_data = app.app_data_dir();
  if (!app_data) return fail(APP_DATA_UNRESOLVED_TEXT);
  std::error_code ec;
  fs::create_directories(*app_data, ec);  // 0777 before the process mask
  if (ec) return fail(ec.message());
  // The folder holds the vendor session token and the page storage: the owner's alone, also when an earlier
  // start (or the trace log above) made it with the process mask.
  fs::permissions(*app_data, fs::perms::owner_all, fs::perm_options::replace, ec);
  // A refused permission change is only reported; start-up goes on with the mode the folder has.
  if (ec) std::cerr << "[setup] 应用数据目录权限收紧失败: " << ec.message() << '\n';

  // Must come before main_db_open: the copy does nothing once the folder holds a main database
  // file.
  copy_legacy_database(*app_data, legacy_app_data_dir(*app_data), std::cerr);
  auto alias_db = main_db_open(*app_data, deps.main_db_hooks);
  if (!alias_db) return alias_db.failure();

  states.manage(std::make_shared<DriveInitStatus>());
  states.manage(std::make_shared<StagedUploads>());
  states.manage(std::make_shared<BackupTransfers>());
  states.manage(std::make_shared<ServedFileRegistry>());
  states.manage(std::move(*alias_db));
  if (deps.start_main_db_upkeep) deps.start_main_db_upkeep(app);

  AppHandle* handle = &app;  // the application outlives every task it starts
  // The folders are worked out inside the task, so that work also runs off this thread by default.
  // The task may start at once on a pool thread, which is why it is queued after the states above
  // are managed.
  auto task = [handle] { storage_init_task(*handle, storage_folders(*handle), std::cerr); };
  if (deps.run_blocking_task) deps.run_blocking_task(std::move(task));
  else run_on_blocking_pool(std::move(task));

  app.hide_window_buttons(MAIN_WINDOW_LABEL);
  // Success does not mean storage is ready, as the queued task may still be running.
  return {};
}

}  // namespace vornale
