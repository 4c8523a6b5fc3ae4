#include "setup/setup_hook.hpp"

#include "db/alias_db.hpp"
#include "db/drive_state.hpp"
#include "db/profile_store.hpp"
#include "db/temp_folder.hpp"
#include "setup/app_paths.hpp"
#include "common/fake_app.hpp"
#include "setup/states/backup_transfers.hpp"
#include "setup/states/gesture_run_registry.hpp"
#include "setup/states/ime_sessions.hpp"
#include "setup/states/relay_state.hpp"
#include "setup/states/served_file_registry.hpp"
#include "setup/states/staged_uploads.hpp"
#include "support/trace_log.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

std::string pragma(sqlite::Connection& db, const char* name) {
  auto v = sqlite::query_text(db, std::string("PRAGMA ") + name);
  return v.ok() && *v ? **v : "<none>";
}

// A start on a temporary home: adb, the jar and the resource folder exist; the other subsystems' steps are
// recorded in the order the hook takes them.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_test_home(dir_ / "home");
    app_.emplace(resolve_app_data_dir(), dir_ / "res");  // only now that HOME is the test's
    test::write_file(dir_ / "bin/adb", "adb");
    test::write_file(dir_ / "res/scrcpy-v4.1/scrcpy-server", "jar");
    deps_.locate_adb = [this](AppHandle&) -> std::optional<fs::path> { return adb_; };
    deps_.scrcpy_resource_dir = [this](AppHandle&) -> std::optional<fs::path> { return dir_ / "res/scrcpy-v4.1"; };
    deps_.register_session_manager = [this](AppHandle&, const SessionPaths& p, StreamErrorNotifier n) {
      steps_.push_back("session manager");
      paths_ = p;
      EXPECT_TRUE(n);
    };
    deps_.start_ime_recovery_loop = [this](AppHandle& app) {
      steps_.push_back("ime recovery");
      EXPECT_NE(app.states().try_get<ImeSessions>(), nullptr);
    };
    deps_.start_adb_warm_up = [this](AppHandle&, const fs::path& adb) { steps_.push_back("adb warm-up " + adb.filename().string()); };
    deps_.start_gesture_persist_loop = [this](AppHandle& app) {
      steps_.push_back("gesture persistence");
      EXPECT_NE(app.states().try_get<GestureRunRegistry>(), nullptr);
      EXPECT_EQ(app.states().try_get<AliasDb>(), nullptr);  // before the main database opens
    };
    deps_.run_blocking_task = [this](std::function<void()> task) {
      steps_.push_back("storage init started");
      storage_task_ = std::move(task);
    };
    deps_.build_source_dir = dir_ / "src";
  }
  void TearDown() override { trace_log_close_for_tests(); }

  test::TempFolder dir_;
  std::optional<fs::path> adb_ = dir_ / "bin/adb";
  std::optional<test::FakeApp> app_;
  SetupDeps deps_;
  std::vector<std::string> steps_;
  std::optional<SessionPaths> paths_;
  std::function<void()> storage_task_;
};

TEST_F(SetupHook, EmptyFolderStartsWithAllDatabasesInWalAndForeignKeysOn) {
  auto r = setup_hook(*app_, deps_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(steps_, (std::vector<std::string>{"session manager", "ime recovery", "adb warm-up adb",
                                              "gesture persistence", "storage init started"}));
  EXPECT_EQ(paths_->adb, dir_ / "bin/adb");
  EXPECT_EQ(paths_->jar, dir_ / "res/scrcpy-v4.1/scrcpy-server");
  EXPECT_EQ(paths_->bridge, std::nullopt);
  EXPECT_EQ(app_->hidden(), std::vector<std::string>{"main"});

  const fs::path app_data = dir_ / "home/.local/share/com.vornale.console";
  EXPECT_TRUE(fs::exists(app_data / "logs/stream-trace.log"));
  EXPECT_EQ(fs::status(app_data).permissions() & fs::perms::all, fs::perms::owner_all);
  StateRegistry& s = app_->states();
  for (bool registered : {s.try_get<RelayState>() != nullptr, s.try_get<ImeSessions>() != nullptr,
                          s.try_get<GestureRunRegistry>() != nullptr, s.try_get<StagedUploads>() != nullptr,
                          s.try_get<BackupTransfers>() != nullptr, s.try_get<ServedFileRegistry>() != nullptr}) {
    EXPECT_TRUE(registered);
  }
  EXPECT_FALSE((*s.try_get<RelayState>()->status.lock())->running);
  EXPECT_EQ((*s.try_get<DriveInitStatus>()->record.lock())->status, "initializing");
  EXPECT_EQ(s.try_get<DriveState>(), nullptr);

  storage_task_();
  EXPECT_EQ((*s.try_get<DriveInitStatus>()->record.lock())->status, "ready");
  auto main_lock = s.try_get<AliasDb>()->db.lock();
  auto drive_lock = s.try_get<DriveState>()->store.lock();
  auto profile_lock = s.try_get<ProfileLibraryState>()->store.lock();
  sqlite::Connection* connections[] = {&**main_lock, &(*drive_lock)->db, &(*profile_lock)->db};
  for (sqlite::Connection* db : connections) {
    EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*db, "foreign_keys"), "1");
    EXPECT_EQ(pragma(*db, "busy_timeout"), "5000");
  }
  EXPECT_TRUE(fs::exists(app_data / "pelloro-console.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(dir_ / "home/Documents/VornaleCloudDrive/drive.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(dir_ / "home/Documents/VornaleRealProfile/realprofile.sqlite3-wal"));
}

TEST_F(SetupHook, OutsideProgramsDecideWhetherStartUpGoesOn) {
  adb_.reset();
  auto no_adb = setup_hook(*app_, deps_);
  ASSERT_FALSE(no_adb.ok());
  EXPECT_EQ(no_adb.error(), "未找到 adb（resources/scrcpy-v4.1）");
  EXPECT_TRUE(steps_.empty());

  adb_ = dir_ / "bin/adb";
  fs::remove(dir_ / "res/scrcpy-v4.1/scrcpy-server");
  setenv("SCRCPY_SERVER_JAR", (dir_ / "res").c_str(), 1);  // a folder is no jar
  auto no_jar = setup_hook(*app_, deps_);
  ASSERT_FALSE(no_jar.ok());
  EXPECT_EQ(no_jar.error(), "未找到 scrcpy-server（resources/scrcpy-v4.1/scrcpy-server）");
}

TEST(SharedStates, StagedPathsCompareByComponents) {
  StagedUploads uploads;
  auto files = uploads.files.lock();
  (*files)->insert("/tmp/stage/a.png");
  EXPECT_FALSE((*files)->insert("/tmp//stage/./a.png").second);
  EXPECT_FALSE((*files)->insert("/tmp/stage/a.png/").second);
  EXPECT_TRUE((*files)->insert("/tmp/stage/b.png").second);
}

TEST(ServerJar, EnvironmentThenResourceFolder) {
  test::TempFolder dir;
  test::use_test_home(dir / "home");
  test::write_file(dir / "res/scrcpy-server", "jar");
  test::write_file(dir / "own.jar", "jar");
  EXPECT_EQ(resolve_server_jar(dir / "res"), dir / "res/scrcpy-server");
  setenv("SCRCPY_SERVER_JAR", (dir / "missing.jar").c_str(), 1);
  EXPECT_EQ(resolve_server_jar(dir / "res"), dir / "res/scrcpy-server");
  setenv("SCRCPY_SERVER_JAR", "\xff\xfe.jar", 1);
  EXPECT_EQ(resolve_server_jar(dir / "res"), dir / "res/scrcpy-server");
  setenv("SCRCPY_SERVER_JAR", (dir / "own.jar").c_str(), 1);
  EXPECT_EQ(resolve_server_jar(std::nullopt), dir / "own.jar");
  unsetenv("SCRCPY_SERVER_JAR");
  EXPECT_EQ(resolve_server_jar(std::nullopt), std::nullopt);
}

TEST(BridgePath, SearchOrder) {
  test::TempFolder dir;
  test::use_test_home(dir / "home");
  const fs::path res = dir / "res", src = dir / "src";
  EXPECT_EQ(resolve_bridge_path(res, src), std::nullopt);
  const fs::path places[] = {src / "resources/bridge/zqw-bridge", res / "resources/bridge/zqw-bridge",
                             res / "bridge/zqw-bridge"};
  for (const auto& p : places) {
    test::write_file(p, "bridge");
    EXPECT_EQ(resolve_bridge_path(res, src), p);
  }
  EXPECT_EQ(resolve_bridge_path(std::nullopt, src), places[0]);  // without resources only 1 and 4 are tried
  test::write_file(dir / "env-bridge", "bridge");
  setenv("ZQW_BRIDGE", (dir / "env-bridge").c_str(), 1);
  EXPECT_EQ(resolve_bridge_path(res, src), dir / "env-bridge");
}

TEST_F(SetupHook, ApplicationDataFolderFailuresEndStartUp) {
  test::FakeApp nowhere{std::nullopt, dir_ / "res"};
  auto unresolved = setup_hook(nowhere, deps_);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error(), APP_DATA_UNRESOLVED_TEXT);

  test::write_file(dir_ / "blocker", "file");
  test::FakeApp blocked{dir_ / "blocker/app", dir_ / "res"};
  auto uncreatable = setup_hook(blocked, deps_);
  ASSERT_FALSE(uncreatable.ok());
  EXPECT_EQ(uncreatable.error(), "Not a directory");

  fs::create_directories(dir_ / "app/pelloro-console.sqlite3");
  test::FakeApp unopenable{dir_ / "app", dir_ / "res"};
  auto db_failed = setup_hook(unopenable, deps_);
  ASSERT_FALSE(db_failed.ok());
  EXPECT_EQ(db_failed.error(), "unable to open database file");
  EXPECT_EQ(unopenable.states().try_get<AliasDb>(), nullptr);
  EXPECT_EQ(unopenable.states().try_get<DriveInitStatus>(), nullptr);
}

TEST_F(SetupHook, AnExistingOpenDataFolderIsTightened) {
  const fs::path app_data = dir_ / "home/.local/share/com.vornale.console";
  fs::create_directories(app_data);
  fs::permissions(app_data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(setup_hook(*app_, deps_).ok());
  EXPECT_EQ(fs::status(app_data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SetupHook, LegacyDatabaseIsCarriedOverBeforeOpening) {
  const fs::path legacy = dir_ / "home/.local/share/com.vornale.desktop";
  fs::create_directories(legacy);
  {
    auto old = sqlite::Connection::open(legacy / MAIN_DB_FILE);
    ASSERT_TRUE(old->exec("CREATE TABLE device_aliases (container_id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime')));"
                          "INSERT INTO device_aliases(container_id, name) VALUES ('c1', 'kept');").ok());
  }
  testing::internal::CaptureStderr();
  auto r = setup_hook(*app_, deps_);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("已从 " + legacy.string() + " 迁移旧版数据到 "), std::string::npos);
  auto lock = app_->states().try_get<AliasDb>()->db.lock();
  auto name = sqlite::query_text(**lock, "SELECT name FROM device_aliases WHERE container_id = 'c1'");
  EXPECT_EQ(**name, "kept");
}

}  // namespace
}  // namespace vornale
