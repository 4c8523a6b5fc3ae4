#include "setup/app_paths.hpp"

#include "db/temp_folder.hpp"
#include "common/fake_app.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

TEST(AppPaths, DataFolderFollowsXdg) {
  test::TempFolder dir;
  const fs::path home = dir / "home";
  test::use_test_home(home);
  EXPECT_EQ(resolve_app_data_dir(), home / ".local/share/com.vornale.console");
  setenv("XDG_DATA_HOME", "relative/data", 1);  // relative values are ignored
  EXPECT_EQ(resolve_app_data_dir(), home / ".local/share/com.vornale.console");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(resolve_app_data_dir(), dir / "data/com.vornale.console");
  EXPECT_EQ(legacy_app_data_dir(dir / "data/com.vornale.console"), dir / "data/com.vornale.desktop");
  EXPECT_EQ(legacy_app_data_dir(dir / "data/com.vornale.console/"), dir / "data/com.vornale.desktop");
  EXPECT_EQ(legacy_app_data_dir("/"), std::nullopt);
}

TEST(AppPaths, DocumentsFolder) {
  test::TempFolder dir;
  const fs::path home = dir / "home";
  test::use_test_home(home);
  EXPECT_EQ(documents_dir(), home / "Documents");

  test::write_file(home / ".config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(documents_dir(), home / "Dokumente");

  test::write_file(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (dir / "docs").string() + "\"\n");
  setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  EXPECT_EQ(documents_dir(), dir / "docs");

  setenv("XDG_DOCUMENTS_DIR", (dir / "env-docs").c_str(), 1);
  EXPECT_EQ(documents_dir(), dir / "env-docs");
}

}  // namespace
}  // namespace vornale
