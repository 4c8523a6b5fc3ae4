#include "shell/download_name.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class DownloadName : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("download-name-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void make(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(DownloadName, FreeNamesAsSuggestedAndOnlyInTheFolder) {
  struct Case {
    const char* suggested;
    const char* want;
  } cases[] = {
      {"b1-screenshot.jpg", "b1-screenshot.jpg"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/abs.txt", "_abs.txt"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {".profile", ".profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_destination(dir_, c.suggested), dir_ / c.want) << c.suggested;
}

TEST_F(DownloadName, TakenNamesGetTheSmallestFreeNumber) {
  make("b1-screenshot.jpg");
  EXPECT_EQ(download_destination(dir_, "b1-screenshot.jpg"), dir_ / "b1-screenshot (1).jpg");
  make("b1-screenshot (1).jpg");
  make("b1-screenshot (3).jpg");
  EXPECT_EQ(download_destination(dir_, "b1-screenshot.jpg"), dir_ / "b1-screenshot (2).jpg");
  make("notes");
  EXPECT_EQ(download_destination(dir_, "notes"), dir_ / "notes (1)");
  make(".profile");
  EXPECT_EQ(download_destination(dir_, ".profile"), dir_ / ".profile (1)");
  // A dangling link holds its name too: saving through it would write wherever it points.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.jpg");
  EXPECT_EQ(download_destination(dir_, "link.jpg"), dir_ / "link (1).jpg");
}

TEST_F(DownloadName, ANameTheFolderCannotHoldIsGivenBackAsIs) {
  // Longer than a file name may be: looking it up fails (not "absent"), and the download then fails on its own.
  const std::string name(300, 'n');
  EXPECT_EQ(download_destination(dir_, name), dir_ / name);
}

}  // namespace
}  // namespace vornale
