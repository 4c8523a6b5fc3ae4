#include "shell/download_reservations.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class DownloadReservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("download-reservations-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  DownloadReservations reservations_;
};

TEST_F(DownloadReservationsTest, TwoReservationsOfOneNameGiveTwoFiles) {
  const auto first = reservations_.reserve(dir_, "b1-screenshot.jpg");
  const auto second = reservations_.reserve(dir_, "b1-screenshot.jpg");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, dir_ / "b1-screenshot.jpg");
  EXPECT_EQ(*second, dir_ / "b1-screenshot (1).jpg");
  // Each name is held by a file of its own, empty until its download writes it.
  EXPECT_TRUE(fs::is_regular_file(*first) && fs::file_size(*first) == 0);
  EXPECT_TRUE(fs::is_regular_file(*second) && fs::file_size(*second) == 0);
}

TEST_F(DownloadReservationsTest, ANameStaysHeldWhileTheDownloaderReplacesItsFile) {
  const auto first = reservations_.reserve(dir_, "b1-screenshot.jpg");
  ASSERT_TRUE(first.ok());
  // WebKit deletes the reserved file before it writes its own there.
  fs::remove(*first);
  const auto second = reservations_.reserve(dir_, "b1-screenshot.jpg");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, dir_ / "b1-screenshot (1).jpg");
  // Once that download has ended the name is the folder's to give again.
  reservations_.release(*first, false);
  EXPECT_EQ(*reservations_.reserve(dir_, "b1-screenshot.jpg"), dir_ / "b1-screenshot.jpg");
}

TEST_F(DownloadReservationsTest, AMissingFolderIsMade) {
  const auto reserved = reservations_.reserve(dir_ / "Downloads" / "shots", "b1-screenshot.jpg");
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  EXPECT_EQ(*reserved, dir_ / "Downloads" / "shots" / "b1-screenshot.jpg");
  EXPECT_TRUE(fs::is_regular_file(*reserved));
}

TEST_F(DownloadReservationsTest, AFolderThatCannotBeMadeGivesTheReason) {
  // Root may write anywhere: a folder below a regular file cannot be made by anyone.
  std::ofstream(dir_ / "plain") << "x";
  const auto reserved = reservations_.reserve(dir_ / "plain" / "Downloads", "b1-screenshot.jpg");
  ASSERT_FALSE(reserved.ok());
  EXPECT_NE(reserved.error().find((dir_ / "plain" / "Downloads").string()), std::string::npos) << reserved.error();
}

TEST_F(DownloadReservationsTest, AnEndedDownloadLeavesNoEmptyReservationBehindAfterAFailure) {
  struct Case {
    const char* name;
    bool failed;
    const char* written;  // what the download wrote into its file
    bool kept;
  } cases[] = {
      {"saved.jpg", false, "jpeg", true},
      {"saved-empty.jpg", false, "", true},
      {"failed-empty.jpg", true, "", false},
      {"failed-partly.jpg", true, "jp", true},
  };
  for (const auto& c : cases) {
    const auto reserved = reservations_.reserve(dir_, c.name);
    ASSERT_TRUE(reserved.ok());
    std::ofstream(*reserved) << c.written;
    reservations_.release(*reserved, c.failed);
    EXPECT_EQ(fs::exists(*reserved), c.kept) << c.name;
  }
  // A file that was never reserved here is left alone.
  std::ofstream(dir_ / "other.jpg").flush();
  reservations_.release(dir_ / "other.jpg", true);
  EXPECT_TRUE(fs::exists(dir_ / "other.jpg"));
}

}  // namespace
}  // namespace vornale
