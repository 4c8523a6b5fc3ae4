/*
 * Checks which files the asset scope hands out, using a real folder tree because the answers
 * depend on symbolic links and ".." being resolved on disk. The fixture grants one folder,
 * "drive", and surrounds it with files and links that lead out of it. resolve() yields a path only
 * for an existing file whose canonical location lies under a granted folder.
 */
#include "shell/asset_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("asset-scope-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "drive" / "sub");
    fs::create_directories(root_ / "drive-other");
    write(root_ / "drive" / "a.png");
    write(root_ / "drive" / "sub" / "b.mp4");
    write(root_ / "drive-other" / "c.png");
    write(root_ / "secret.txt");
    fs::create_symlink(root_ / "secret.txt", root_ / "drive" / "escape.txt");
    // This link points at the parent of "drive", so the tree contains a loop. remove_all deletes
    // links without following them, so clean-up still ends.
    fs::create_directory_symlink(root_, root_ / "drive" / "up");
    fs::create_symlink(root_ / "drive" / "a.png", root_ / "drive" / "inside.png");
    // The grant comes after the folders are made, since a folder that does not exist is refused.
    ASSERT_TRUE(scope_.allow_directory(root_ / "drive"));
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_;
  AssetScope scope_;
};

TEST_F(AssetScopeTest, ServesOnlyCanonicalPathsInsideGrantedFolders) {
  struct Case {
    fs::path path;
    bool served;
  };
  const Case CASES[] = {
      {root_ / "drive" / "a.png", true},
      {root_ / "drive" / "sub" / "b.mp4", true},
      {root_ / "drive" / "sub" / ".." / "a.png", true},
      {root_ / "drive" / "inside.png", true},            // a link that stays inside
      {root_ / "drive" / ".." / "secret.txt", false},    // ".." out of the folder
      {root_ / "drive" / "escape.txt", false},           // a link to a file outside
      {root_ / "drive" / "up" / "secret.txt", false},    // a linked folder outside
      {root_ / "drive-other" / "c.png", false},          // a sibling sharing the prefix
      {root_ / "drive" / "missing.png", false},
      {root_ / "drive" / "sub", false},                  // a folder is not a file
      {fs::path("drive") / "a.png", false},              // relative paths are refused
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(scope_.resolve(c.path).has_value(), c.served);
  }
  // The caller gets the link's target, not the link. The expected path is made canonical too,
  // because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*scope_.resolve(root_ / "drive" / "inside.png"), fs::canonical(root_ / "drive" / "a.png"));
}

TEST_F(AssetScopeTest, GrantsOnlyExistingAbsoluteFolders) {
  // A fresh scope, so that the fixture's grant of "drive" cannot make the later checks pass.
  AssetScope scope;
  EXPECT_FALSE(scope.allow_directory(root_ / "nope"));
  EXPECT_FALSE(scope.allow_directory(root_ / "secret.txt"));
  EXPECT_FALSE(scope.allow_directory("relative"));
  EXPECT_FALSE(scope.resolve(root_ / "drive" / "a.png").has_value());
  // The grant is kept for the place the path leads to: it opens "drive-other" and not "drive",
  // although the path passes through it.
  EXPECT_TRUE(scope.allow_directory(root_ / "drive" / ".." / "drive-other"));
  EXPECT_TRUE(scope.resolve(root_ / "drive-other" / "c.png").has_value());
  EXPECT_FALSE(scope.resolve(root_ / "drive" / "a.png").has_value());
}

}  // namespace
}  // namespace vornale
