// The rescan: hand-copied files kept where they lie, deleted copies lost once and ready again once they are
// back, junk ignored, and rescans racing imports never record a half-copied file.
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/drive_rescan.hpp"
#include "drive_fixture.hpp"

#include <atomic>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Each test starts from the DriveCommands fixture and adds a raw row count, so a test can check
// the table itself beside what the commands answer.
class DriveRescan : public test::DriveCommands {
 protected:
  std::int64_t rows(const std::string& where = "1") {
    auto lock = state_->store.lock();
    auto st = (*lock)->db.prepare("SELECT count(*) FROM drive_file WHERE " + where);
    (void)st->step();
    return st->integer(0);
  }
};

TEST_F(DriveRescan, KeepsHandCopiesAndMarksLostOnce) {
  // The file lies under files/image and holds plain text, yet the row below must say video: the
  // file name decides the category, not folder or content.
  test::write_file(root() / "files/image/2024/05/holiday.mp4", "not really a video");
  test::write_file(root() / "files/.DS_Store", "x");
  test::write_file(root() / "files/Thumbs.db", "x");
  test::write_file(root() / "files/.cache/inside.txt", "x");
  test::add_symlink_cycle(root() / "files/loop");
  test::DriveRow kept{.id = "k", .name = "kept.txt", .category = "document"};
  add(kept);
  add(test::DriveRow{.id = "g", .name = "gone.txt", .category = "document"});
  fs::remove(root() / "files/document/2024/01/g.txt");

  EXPECT_EQ(call("drive_rescan", {{"onEvent", "__CHANNEL__:1"}}), "ok null");
  EXPECT_EQ(rows("source = 'rescan'"), 1);
  auto lock = state_->store.lock();
  auto st = (*lock)->db.prepare(
      "SELECT name, category, storage_path, sha256 IS NULL, status FROM drive_file WHERE source = 'rescan'");
  ASSERT_TRUE(st->step().ok());
  EXPECT_EQ(st->text(0), "holiday.mp4");
  EXPECT_EQ(st->text(1), "video");
  EXPECT_EQ(st->text(2), "files/image/2024/05/holiday.mp4");
  EXPECT_EQ(st->integer(3), 1);
  EXPECT_EQ(st->text(4), "ready");
  // The store lock has to be free before the rescan further down takes it.
  lock.reset();
  EXPECT_EQ(column("g", "status"), "lost");
  EXPECT_EQ(column("k", "status"), "ready");

  // The tree has not changed since the first run: holiday.mp4 has its row and g is already lost,
  // so neither is counted again.
  auto counts = drive_rescan(*state_, nullptr);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->imported, 0u);
  EXPECT_EQ(counts->lost, 0u);

  // The copy is back where the row says: the row is ready again, counted under restored, and not imported.
  test::write_file(root() / "files/document/2024/01/g.txt", "back");
  auto transport = std::make_shared<test::RecordingTransport>();
  {
    Channel events(transport, 1);
    counts = drive_rescan(*state_, &events);
  }
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(column("g", "status"), "ready");
  // Three rows are k, g and holiday.mp4; a returned g.txt recorded as new would make four.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(transport->texts(),
            std::vector<std::string>{R"({"type":"rescan_done","imported":0,"lost":0,"thumbs":0,"restored":1})"});
  EXPECT_EQ(ok("drive_get_file", {{"id", "g"}})["status"], "ready");
  counts = drive_rescan(*state_, nullptr);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->lost + counts->imported, 0u);

  state_->store.mark_broken();
  EXPECT_EQ(call("drive_rescan", {{"onEvent", "__CHANNEL__:1"}}), "error 云盘库被占用");
  test::FakeApp empty;
  target_ = &empty;
  EXPECT_EQ(call("drive_rescan", {{"onEvent", "__CHANNEL__:1"}}), "error 扫描任务异常: state `DriveState` is not managed");
  // target_ is a fixture member, while the app it points at dies with this test body, so it is set
  // back.
  target_ = &app_;
}

TEST_F(DriveRescan, RescansDuringImportsLeaveOneRowPerStoredFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    const fs::path p = dir_ / "src" / ("f" + std::to_string(i) + ".bin");
    // No two files share their content: f0 and f26 are both filled with 'a' but differ by 26 bytes
    // in length.
    test::write_file(p, std::string(std::size_t{300} * 1024 + i, 'a' + i % 26));
    paths.push_back(p.string());
  }
  std::atomic<bool> done{false};
  // A failed ASSERT here returns from the lambda, which ends this thread but not the test.
  std::thread rescans([&] {
    while (!done) ASSERT_TRUE(drive_rescan(*state_, nullptr).ok());
  });
  auto r = drive_upload_files(*state_, paths, nullptr, [](const fs::path&) { return std::nullopt; });
  // The thread is stopped and joined before the first ASSERT on r, as returning early with a
  // joinable thread would end the whole program.
  done = true;
  rescans.join();
  ASSERT_TRUE(r.ok());
  for (const auto& o : *r) EXPECT_FALSE(o.error) << *o.error;
  ASSERT_TRUE(drive_rescan(*state_, nullptr).ok());
  std::size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(root() / "files")) stored += e.is_regular_file();
  EXPECT_EQ(stored, 50u);
  EXPECT_EQ(rows(), 50);
  // Together with the total of 50 this rules out a row that a racing rescan made for a file still
  // being imported.
  EXPECT_EQ(rows("source = 'upload'"), 50);
}

}  // namespace
}  // namespace vornale
