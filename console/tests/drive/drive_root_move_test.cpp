// Moving the drive's storage root: refusals, a whole move, folders already there, and failures that must leave
// one working drive with every row and file.
#include "commands/cloud_drive/drive_root_move.hpp"
#include "db/app_settings.hpp"
#include "db/main_db.hpp"
#include "drive_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::DriveRow;

class DriveRootMove : public test::DriveCommands {
 protected:
  void SetUp() override {
    DriveCommands::SetUp();
    fs::create_directories(dir_ / "app");
    auto opened = main_db_open(dir_ / "app");
    ASSERT_TRUE(opened.ok()) << opened.error();
    main_ = *opened;
  }
  Result<void> move(const std::string& to) {
    return drive_set_storage_root(*state_, *main_, to, [this](const fs::path& p) -> Result<void> {
      allowed_.push_back(p);
      return {};
    });
  }
  std::optional<std::string> setting() {
    auto v = read_app_setting(*main_, DRIVE_ROOT_SETTING);
    return v.ok() ? *v : std::nullopt;
  }
  fs::path current_root() {
    auto lock = state_->store.lock();
    return lock ? (*lock)->root : fs::path("<broken store>");
  }
  // Every file row is listed and its stored file readable under the current root.
  void expect_whole_drive(std::size_t files) {
    const Json list = ok("drive_list_files");
    ASSERT_EQ(list["total"], files);
    for (const auto& f : list["list"]) EXPECT_TRUE(fs::exists(f["fileAbs"].get<std::string>())) << f["fileAbs"];
  }
  std::shared_ptr<AliasDb> main_;
  std::vector<fs::path> allowed_;
};

TEST_F(DriveRootMove, RefusesWhatCannotWork) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  EXPECT_EQ(move("  ").error(), "路径不能为空");
  EXPECT_TRUE(move(root().string() + "//").ok());
  EXPECT_EQ(setting(), std::nullopt);
  EXPECT_EQ(move((root() / "inner").string()).error(), "新目录不能是当前目录的子/父目录");
  EXPECT_EQ(move(dir_.path().string()).error(), "新目录不能是当前目录的子/父目录");
  if (::geteuid() != 0) {
    fs::create_directories(dir_ / "ro");
    ::chmod((dir_ / "ro").c_str(), 0555);
    EXPECT_EQ(move((dir_ / "ro").string()).error().rfind("目录不可写: ", 0), 0u);
  }
  test::write_file(dir_ / "busy/files/other.bin", "x");
  EXPECT_EQ(move((dir_ / "busy").string()).error(), DRIVE_ROOT_NOT_EMPTY_TEXT);
  EXPECT_EQ(current_root(), root());
  expect_whole_drive(1);
}

TEST_F(DriveRootMove, MovesEverythingAndRemembersIt) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  add(DriveRow{.id = "b", .name = "b.txt"});
  test::write_file(root() / "thumbs/image/a.jpg", "thumb");
  const fs::path sibling = root().string() + "x";
  ASSERT_TRUE(move(" " + sibling.string() + " ").ok());
  EXPECT_EQ(current_root(), sibling);
  EXPECT_EQ(setting(), sibling.string());
  EXPECT_EQ(allowed_, std::vector<fs::path>{sibling});
  EXPECT_TRUE(fs::exists(sibling / "thumbs/image/a.jpg"));
  for (const char* gone : {"files", "thumbs", "drive.sqlite3", "drive.sqlite3-wal", "drive.sqlite3-shm"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  }
  EXPECT_EQ(ok("drive_get_config")["storageRoot"], sibling.string());
  expect_whole_drive(2);
  add(DriveRow{.id = "c", .name = "c.txt"});
  expect_whole_drive(3);
}

// An empty files or thumbs folder at the target gives way to the drive's own; anything else in their place is
// refused before anything moves, as rows would point at files left behind.
TEST_F(DriveRootMove, EmptyFoldersAtTheTargetGiveWay) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  add(DriveRow{.id = "b", .name = "b.txt", .category = "image"});
  test::write_file(root() / "thumbs/image/b.jpg", "thumb");
  for (const char* folder : {"files", "thumbs"}) {
    SCOPED_TRACE(folder);
    const fs::path target = dir_ / ("empty-" + std::string(folder));
    fs::create_directories(target / folder);
    ASSERT_TRUE(move(target.string()).ok());
    EXPECT_EQ(current_root(), target);
    EXPECT_EQ(test::read_file(target / "thumbs/image/b.jpg"), "thumb");
    expect_whole_drive(2);
  }
  const fs::path here = current_root();
  for (const char* in_the_way : {"thumbs/image/other.jpg", "files"}) {
    SCOPED_TRACE(in_the_way);
    const fs::path target = dir_ / "taken";
    fs::remove_all(target);
    test::write_file(target / in_the_way, "someone else's");
    EXPECT_EQ(move(target.string()).error(), DRIVE_ROOT_NOT_EMPTY_TEXT);
    EXPECT_EQ(current_root(), here);
    EXPECT_FALSE(fs::exists(target / "drive.sqlite3"));
    expect_whole_drive(2);
  }
}

// A reader that keeps an old snapshot open stops the log from folding into the database file: the move is
// refused and the drive stays where it is with every row, instead of leaving committed rows in a deleted log.
TEST_F(DriveRootMove, ALogThatCannotFoldInKeepsTheDriveWhereItIs) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  auto reader = sqlite::Connection::open(root() / "drive.sqlite3");
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  ASSERT_TRUE(sqlite::query_text(*reader, "SELECT count(*) FROM drive_file").ok());
  add(DriveRow{.id = "b", .name = "b.txt"});
  const fs::path target = dir_ / "target";
  auto r = move(target.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("搬迁数据库失败(", 0), 0u) << r.error();
  EXPECT_TRUE(r.error().ends_with(")，已回滚，请重试或手动迁移")) << r.error();
  EXPECT_EQ(current_root(), root());
  EXPECT_FALSE(fs::exists(target / "drive.sqlite3"));
  EXPECT_FALSE(fs::exists(target / "files"));
  EXPECT_FALSE(setting().has_value());
  ASSERT_TRUE(reader->exec("ROLLBACK").ok());
  expect_whole_drive(2);
  ASSERT_TRUE(move(target.string()).ok());
  expect_whole_drive(2);
}

TEST_F(DriveRootMove, EmptyDriveOrExistingDatabaseMovesNothing) {
  ASSERT_TRUE(move((dir_ / "fresh").string()).ok());
  EXPECT_TRUE(fs::exists(root() / "drive.sqlite3"));
  EXPECT_TRUE(fs::exists(dir_ / "fresh/drive.sqlite3"));
  add(DriveRow{.id = "a", .name = "a.txt"});
  {
    auto other = drive_store_open(dir_ / "other");
    ASSERT_TRUE(other.ok());
  }
  ASSERT_TRUE(move((dir_ / "other").string()).ok());
  EXPECT_EQ(ok("drive_list_files")["total"], 0);
  EXPECT_TRUE(fs::exists(dir_ / "fresh/files/other/2024/01/a.txt"));
}

TEST_F(DriveRootMove, FailuresPutEverythingBack) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  test::write_file(root() / "thumbs/image/a.jpg", "thumb");
  const fs::path target = dir_ / "target";

  // The setting cannot be saved after files, thumbs and the database moved: all of it goes back.
  main_->db.mark_broken();
  EXPECT_EQ(move(target.string()).error(), "database is locked");
  EXPECT_EQ(current_root(), root());
  EXPECT_TRUE(fs::exists(root() / "thumbs/image/a.jpg"));
  EXPECT_FALSE(fs::exists(target / "drive.sqlite3"));
  EXPECT_FALSE(fs::exists(target / "files"));
  expect_whole_drive(1);
  add(DriveRow{.id = "b", .name = "b.txt"});
  expect_whole_drive(2);

  // Another volume: the first rename fails and nothing stays moved.
  struct stat here {}, shm {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root().c_str(), &here) != 0 || here.st_dev == shm.st_dev) return;
  const fs::path away = fs::path("/dev/shm") / ("vornale-drive-move-" + std::to_string(::getpid()));
  auto r = move(away.string());
  std::error_code ec;
  fs::remove_all(away, ec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("搬迁 files 失败(", 0), 0u) << r.error();
  EXPECT_TRUE(r.error().ends_with(")，已回滚，请重试或手动迁移")) << r.error();
  expect_whole_drive(2);
}

TEST_F(DriveRootMove, ANewStoreThatCannotOpenPutsEverythingBack) {
  add(DriveRow{.id = "a", .name = "a.txt"});
  fs::remove_all(root() / "thumbs");  // nothing to move there, so the target's own "thumbs" stays in the way
  const fs::path target = dir_ / "target";
  test::write_file(target / "thumbs", "a file where the new store wants its folder");
  auto r = move(target.string());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(current_root(), root());
  EXPECT_FALSE(fs::exists(target / "drive.sqlite3"));
  EXPECT_FALSE(fs::exists(target / "files"));
  EXPECT_FALSE(setting().has_value());
  expect_whole_drive(1);
  add(DriveRow{.id = "b", .name = "b.txt"});
  expect_whole_drive(2);
}

}  // namespace
}  // namespace vornale
