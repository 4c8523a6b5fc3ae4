#include "setup/legacy_copy.hpp"

#include "db/alias_db.hpp"
#include "db/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

const std::string DB = MAIN_DB_FILE;

class LegacyCopy : public ::testing::Test {
 protected:
  fs::path app() { return dir_ / "com.vornale.console"; }
  fs::path legacy() { return dir_ / "com.vornale.desktop"; }
  std::string run(const LegacyFileCopy& copy = legacy_copy_file) {
    fs::create_directories(app());
    std::ostringstream diag;
    copy_legacy_database(app(), legacy(), diag, copy);
    return diag.str();
  }
  test::TempFolder dir_;
};

TEST_F(LegacyCopy, DatabaseAloneIsCopiedWithTheSuccessLine) {
  test::write_file(legacy() / DB, "legacy db");
  test::write_file(app() / (DB + "-wal"), "stale log of another database");
  EXPECT_EQ(run(), "已从 " + legacy().string() + " 迁移旧版数据到 " + app().string() + "\n");
  EXPECT_EQ(test::read_file(app() / DB), "legacy db");
  EXPECT_FALSE(fs::exists(app() / (DB + "-wal")));
}

TEST_F(LegacyCopy, CompanionsFirstDatabaseLastReplacingStaleFiles) {
  for (const std::string suffix : {"", "-wal", "-shm"}) test::write_file(legacy() / (DB + suffix), "legacy" + suffix);
  test::write_file(app() / (DB + "-wal"), "stale");
  std::vector<std::string> order;
  auto recording = [&](const fs::path& from, const fs::path& to) {
    order.push_back(from.filename().string());
    return legacy_copy_file(from, to);
  };
  run(recording);
  EXPECT_EQ(order, (std::vector<std::string>{DB + "-wal", DB + "-shm", DB}));
  EXPECT_EQ(test::read_file(app() / (DB + "-wal")), "legacy-wal");
  EXPECT_EQ(test::read_file(app() / DB), "legacy");
}

TEST_F(LegacyCopy, AnyCurrentDatabaseOrNoLegacyOneStopsTheCopy) {
  test::write_file(legacy() / (DB + "-wal"), "wal only");
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(fs::exists(app() / (DB + "-wal")));

  test::write_file(legacy() / DB, "legacy db");
  test::write_file(app() / DB, "");  // even an empty file counts
  EXPECT_EQ(run(), "");
  EXPECT_EQ(test::read_file(app() / DB), "");
}

TEST_F(LegacyCopy, FailedDatabaseCopyRemovesEveryCopyAndTriesAgainNextStart) {
  for (const std::string suffix : {"", "-wal", "-shm"}) test::write_file(legacy() / (DB + suffix), "legacy" + suffix);
  auto failing = [&](const fs::path& from, const fs::path& to) -> std::optional<std::string> {
    if (from.filename() == DB) {
      test::write_file(to, "half");
      return "No space left on device";
    }
    return legacy_copy_file(from, to);
  };
  EXPECT_EQ(run(failing), "迁移旧版数据 " + DB + " 失败: No space left on device\n");
  EXPECT_TRUE(fs::is_empty(app()));

  // A real failure too: the legacy "database" is a folder.
  fs::remove(legacy() / DB);
  fs::create_directories(legacy() / DB);
  EXPECT_EQ(run().rfind("迁移旧版数据 " + DB + " 失败: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(app()));

  fs::remove(legacy() / DB);
  test::write_file(legacy() / DB, "legacy");
  EXPECT_EQ(run().rfind("已从 ", 0), 0u);
  EXPECT_EQ(test::read_file(app() / DB), "legacy");
}

}  // namespace
}  // namespace vornale
