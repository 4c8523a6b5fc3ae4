#pragma once
// Start-up setup, run once on the main thread when the event loop first reports ready: outside programs,
// trace log, shared states, background loops, the main database and storage initialisation. A failing step
// ends start-up with its text.
#include "db/main_db.hpp"
#include "setup/noop_hooks.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "support/stream_error_notifier.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace vornale {

inline constexpr const char* ADB_NOT_FOUND_TEXT = "未找到 adb（resources/scrcpy-v4.1）";
inline constexpr const char* JAR_NOT_FOUND_TEXT = "未找到 scrcpy-server（resources/scrcpy-v4.1/scrcpy-server）";
inline constexpr const char* APP_DATA_UNRESOLVED_TEXT = "unknown path";
inline constexpr const char* SERVER_JAR_ENV = "SCRCPY_SERVER_JAR";
inline constexpr const char* BRIDGE_ENV = "ZQW_BRIDGE";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The outside programs the session manager is built from.
struct SessionPaths {
  std::filesystem::path adb;
  std::filesystem::path jar;
  std::optional<std::filesystem::path> bridge;  // absent when no bridge was found
};

// The steps that belong to other subsystems, handed in by the entry. An empty locator finds nothing; an
// empty starter or registrar does nothing, and so do the *_noop defaults (for tests of the hook).
struct SetupDeps {
  std::function<std::optional<std::filesystem::path>(AppHandle&)> locate_adb;
  std::function<std::optional<std::filesystem::path>(AppHandle&)> scrcpy_resource_dir;
  // Builds SessionManager from the paths and the notifier and registers it.
  std::function<void(AppHandle&, const SessionPaths&, StreamErrorNotifier)> register_session_manager;
  // Starts the keyboard restore retries (at once, then every 15 s) on the async runtime.
  std::function<void(AppHandle&)> start_ime_recovery_loop;
  // Starts "adb start-server" in the background when SessionManager is registered.
  std::function<void(AppHandle&, const std::filesystem::path& adb)> start_adb_warm_up;
  // Starts saving the live gesture runs every 5 s on the async runtime.
  std::function<void(AppHandle&)> start_gesture_persist_loop = gesture_persist_loop_noop;
  // Runs storage initialisation on a blocking worker; by default the global runtime's pool.
  std::function<void(std::function<void()>)> run_blocking_task;
  MainDbHooks main_db_hooks{adopt_empty_id_credential_noop};
  // Starts background work on the opened main database once AliasDb is registered (off start-up's path).
  std::function<void(AppHandle&)> start_main_db_upkeep;
  // The last place searched for the device bridge.
  std::filesystem::path build_source_dir = VORNALE_SOURCE_DIR;
};

Result<void> setup_hook(AppHandle& app, const SetupDeps& deps);

// The screen-server jar: $SCRCPY_SERVER_JAR when it names a regular file, else <scrcpy resources>/scrcpy-server.
std::optional<std::filesystem::path> resolve_server_jar(const std::optional<std::filesystem::path>& scrcpy_dir);

// The device bridge: $ZQW_BRIDGE, then the resource folder's bridge/zqw-bridge and resources/bridge/zqw-bridge,
// then the source folder's resources/bridge/zqw-bridge; the first regular file wins.
std::optional<std::filesystem::path> resolve_bridge_path(const std::optional<std::filesystem::path>& resource_dir,
                                                         const std::filesystem::path& build_source_dir);

}  // namespace vornale
