/*
 * Fills the table of callbacks that the setup hook runs at start-up, tying its steps to the
 * console's real subsystems. Building the table starts nothing; the work happens when a callback
 * is called. Later steps find what earlier ones registered through the app's states and do nothing
 * when it is not there.
 */
#include "console_setup_deps.hpp"

#include "commands/vpc/vpc_credentials.hpp"
#include "gesture/gesture_persist.hpp"
#include "ime/ime_release.hpp"
#include "stream/adb/adb_locate.hpp"
#include "stream/adb/adb_warm.hpp"
#include "stream/bridge/direct_hooks.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/session/supervisor.hpp"
#include "support/runtime.hpp"

#include <boost/asio/post.hpp>

#include <iostream>

namespace vornale {

namespace fs = std::filesystem;

SetupDeps console_setup_deps() {
  SetupDeps deps;
  deps.locate_adb = [](AppHandle& app) { return locate_adb(app.resource_dir()); };
  deps.scrcpy_resource_dir = [](AppHandle& app) { return scrcpy_resource_dir(app.resource_dir()); };
  deps.register_session_manager = [](AppHandle& app, const SessionPaths& paths, StreamErrorNotifier notifier) {
    // Direct mode reaches the bridge at paths.bridge, which the session manager hands to every attempt.
    app.states().manage(SessionManager::create(paths.adb, paths.jar, paths.bridge, std::move(notifier),
                                               make_session_supervisor(make_direct_hooks())));
  };
  deps.start_ime_recovery_loop = start_ime_recovery_loop;
  deps.start_gesture_persist_loop = gesture_persist_loop;
  deps.start_adb_warm_up = [](AppHandle& app, const fs::path& adb) {
    // The manager serves only as a sign that registration took place, so this step has an effect
    // only after register_session_manager.
    if (app.states().try_get<SessionManager>()) adb_warm_spawn(adb, {});
  };
  deps.main_db_hooks.adopt_empty_id_credential = [](const std::string& new_id) {
    vpc_adopt_empty_id_password(new_id, std::cerr);
  };
  deps.start_main_db_upkeep = [](AppHandle& app) {
    auto db = app.states().try_get<AliasDb>();
    if (!db) return;
    // Moving passwords talks to the credential store, which may be slow, so it runs on the
    // blocking executor and start-up does not wait for it.
    boost::asio::post(Runtime::global().blocking_executor(), [db] { vpc_move_clear_passwords(*db, std::cerr); });
  };
  return deps;
}

}  // namespace vornale
