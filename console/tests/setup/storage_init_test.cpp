#include "setup/storage_init.hpp"

#include "db/app_settings.hpp"
#include "db/drive_state.hpp"
#include "db/main_db.hpp"
#include "db/profile_store.hpp"
#include "db/temp_folder.hpp"
#include "common/fake_app.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class StorageInit : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_test_home(dir_ / "home");
    fs::create_directories(dir_ / "app");
    auto db = main_db_open(dir_ / "app");
    ASSERT_TRUE(db.ok());
    main_db_ = *db;
    app_.states().manage(main_db_);
    app_.states().manage(std::make_shared<DriveInitStatus>());
  }
  void set(const char* key, const std::string& value) {
    auto lock = main_db_->db.lock();
    ASSERT_TRUE(write_app_setting(**lock, key, value).ok());
  }
  std::string run() {
    std::ostringstream diag;
    storage_init_task(app_, folders_, diag);
    return diag.str();
  }
  DriveInitRecord status() { return **app_.states().try_get<DriveInitStatus>()->record.lock(); }
  fs::path drive_root() { return (*app_.states().try_get<DriveState>()->store.lock())->root; }
  fs::path profile_root() { return (*app_.states().try_get<ProfileLibraryState>()->store.lock())->root; }

  test::TempFolder dir_;
  test::FakeApp app_{dir_ / "app"};
  StorageFolders folders_{dir_ / "home" / "Documents", dir_ / "app"};
  std::shared_ptr<AliasDb> main_db_;
};

TEST_F(StorageInit, DefaultRootsOpenAndTheDriveTurnsReady) {
  EXPECT_EQ(status().status, "initializing");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(status().status, "ready");
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_EQ(drive_root(), dir_ / "home/Documents/VornaleCloudDrive");
  EXPECT_EQ(profile_root(), dir_ / "home/Documents/VornaleRealProfile");
  EXPECT_EQ(app_.allowed(), std::vector<fs::path>{drive_root()});  // the drive root only
  EXPECT_TRUE(fs::exists(drive_root() / "drive.sqlite3"));
}

TEST_F(StorageInit, UnusableDriveRootLeavesTheRestWorking) {
  test::write_file(dir_ / "blocker", "a file");
  set(DRIVE_ROOT_SETTING, (dir_ / "blocker" / "drive").string());
  EXPECT_EQ(run(), "云盘初始化失败，其他功能仍可使用: Not a directory\n");
  EXPECT_EQ(status().status, "failed");
  EXPECT_EQ(status().error, "Not a directory");
  EXPECT_EQ(app_.states().try_get<DriveState>(), nullptr);
  EXPECT_TRUE(app_.allowed().empty());
  EXPECT_NE(app_.states().try_get<ProfileLibraryState>(), nullptr);
}

TEST_F(StorageInit, UnusableProfileRootLeavesTheDrive) {
  test::write_file(dir_ / "blocker", "a file");
  set(PROFILE_ROOT_SETTING, (dir_ / "blocker").string());
  EXPECT_EQ(run(), "参数库初始化失败，其他功能仍可使用: 创建目录 packs/v3 失败:Not a directory\n");
  EXPECT_EQ(app_.states().try_get<ProfileLibraryState>(), nullptr);
  EXPECT_EQ(status().status, "ready");
}

TEST_F(StorageInit, BrokenMainDatabaseFailsBothStores) {
  main_db_->db.mark_broken();
  EXPECT_EQ(run(), "云盘初始化失败，其他功能仍可使用: database is locked\n"
                   "参数库初始化失败，其他功能仍可使用: database is locked\n");
  EXPECT_EQ(status().error, "database is locked");
}

TEST_F(StorageInit, SettingsAreUsedAsStoredUnlessBlank) {
  set(DRIVE_ROOT_SETTING, " \t ");
  const std::string padded = " " + (dir_ / "profiles").string();  // kept with its blank, as stored
  set(PROFILE_ROOT_SETTING, padded);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());  // the padded setting is a relative path: keep what it creates in the test folder
  run();
  fs::current_path(cwd);
  EXPECT_EQ(drive_root(), dir_ / "home/Documents/VornaleCloudDrive");
  EXPECT_EQ(profile_root(), fs::path(padded));
}

TEST_F(StorageInit, AssetScopeRefusalIsOnlyReported) {
  app_.refuse_assets("scope refused");
  EXPECT_EQ(run(), "asset protocol scope allow failed: scope refused\n");
  EXPECT_EQ(status().status, "ready");
  EXPECT_NE(app_.states().try_get<DriveState>(), nullptr);
}

TEST_F(StorageInit, PushTasksLeftInFlightAreSettledBeforeTheDriveOpens) {
  const fs::path root = dir_ / "home/Documents/VornaleCloudDrive";
  {
    auto store = drive_store_open(root);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->db.exec(
        "INSERT INTO drive_push_task(id, status, total, created_at) VALUES ('t', 'running', 4, 'x');"
        "INSERT INTO drive_push_task_item(id, task_id, file_name, device_container, action, status) VALUES "
        "('a', 't', 'a.apk', 'c', 'install', 'installing'), ('b', 't', 'b.txt', 'c', 'upload', 'transferring'),"
        "('c', 't', 'c.txt', 'c', 'upload', 'pending'), ('d', 't', 'd.txt', 'c', 'upload', 'success');").ok());
  }
  EXPECT_EQ(run(), "云盘:已收敛 3 条上次未完成的推送明细\n");
  auto state = app_.states().try_get<DriveState>();
  auto lock = state->store.lock();
  auto st = (*lock)->db.prepare("SELECT status FROM drive_push_task");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "needs_review");
}

TEST_F(StorageInit, EarlierDriveFolderIsRenamed) {
  const fs::path docs = dir_ / "home/Documents";
  test::write_file(docs / "MeroviCloudDrive/files/keep.txt", "kept");
  EXPECT_EQ(run(), "云盘存储目录已更名为 " + (docs / "VornaleCloudDrive").string() + "\n");
  EXPECT_EQ(drive_root(), docs / "VornaleCloudDrive");
  EXPECT_EQ(test::read_file(docs / "VornaleCloudDrive/files/keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(docs / "MeroviCloudDrive"));
}

TEST(StorageRoots, Choice) {
  test::TempFolder dir;
  const fs::path docs = dir / "Documents";
  fs::create_directories(docs / "VornaleCloudDrive");
  fs::create_directories(docs / "MeroviCloudDrive");
  std::ostringstream diag;
  // Both folders present: no rename.
  EXPECT_EQ(choose_drive_root(std::nullopt, {docs, dir / "app"}, diag), docs / "VornaleCloudDrive");
  EXPECT_TRUE(fs::exists(docs / "MeroviCloudDrive"));
  EXPECT_EQ(choose_drive_root(std::string(" /x "), {docs, dir / "app"}, diag), fs::path(" /x "));
  EXPECT_EQ(choose_drive_root(std::string("\u3000"), {std::nullopt, dir / "app"}, diag), dir / "app/CloudDrive");
  EXPECT_EQ(choose_drive_root(std::nullopt, {}, diag), fs::path("VornaleCloudDrive"));
  EXPECT_EQ(diag.str(), "");
  EXPECT_EQ(choose_profile_root(std::nullopt, {docs, dir / "app"}), docs / "VornaleRealProfile");
  EXPECT_EQ(choose_profile_root(std::string(""), {std::nullopt, dir / "app"}), dir / "app/VornaleRealProfile");
  EXPECT_EQ(choose_profile_root(std::nullopt, {}), fs::path("VornaleRealProfile"));
}

}  // namespace
}  // namespace vornale
