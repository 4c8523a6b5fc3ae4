// The restore records file: reading, the exact format written, and failures that keep the old file.
#include "ime/restore_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// The records path lies two folders below a directory that SetUp deletes and does not make again,
// so a first save has to create the folders itself.
class RestoreRecordsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ime_records_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    path_ = dir_ / "ime" / "state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string bytes() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // A default-constructed iterator marks the end. The count shows whether a save left a temporary
  // file beside the records.
  std::size_t files_in_folder() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_.parent_path()), {}));
  }
  fs::path dir_, path_;
};

TEST_F(RestoreRecordsFile, MissingReadsEmptyAndSavesExactFormat) {
  auto none = load_restore_records(path_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(save_restore_records(path_, {}).ok());
  EXPECT_EQ(bytes(), "{}");
  // The second value has a quote, a newline, a control character and a Chinese character: the
  // first three are escaped, the last is written as plain UTF-8. The slash after \x01 ends the hex
  // escape in the C++ source.
  ASSERT_TRUE(save_restore_records(path_, {{"127.0.0.2:30000", "a/.B"}, {"127.0.0.2:30100", "q\"\n\x01/你"}}).ok());
  EXPECT_EQ(bytes(), "{\n  \"127.0.0.2:30000\": \"a/.B\",\n  \"127.0.0.2:30100\": \"q\\\"\\n\\u0001/你\"\n}");
  auto back = load_restore_records(path_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("127.0.0.2:30100"), "q\"\n\x01/你");
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(RestoreRecordsFile, DamagedOrUnreadableFilesStayAsTheyAre) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Broken syntax, a value that is not text, a top level that is not an object and trailing text
  // all count as damage. Bytes that are not UTF-8 get a different message.
  const Case CASES[] = {
      {"", "输入法恢复记录损坏，已保留原文件"},
      {"{\"a\": \"b\"", "输入法恢复记录损坏，已保留原文件"},
      {"{\"a\": 1}", "输入法恢复记录损坏，已保留原文件"},
      {"[]", "输入法恢复记录损坏，已保留原文件"},
      {"{} x", "输入法恢复记录损坏，已保留原文件"},
      {"{\"a\": \"\xff\"}", "无法读取输入法恢复记录"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto r = load_restore_records(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Loading must not repair or replace the file, as it may be the only trace of the original
    // input methods.
    EXPECT_EQ(bytes(), c.text);
  }
  // Whitespace around the object is allowed, and an empty value is a valid record, not damage.
  write(" \t\r\n{\"k\": \"\"}\n ");
  auto ok = load_restore_records(path_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("k"), "");
}

TEST_F(RestoreRecordsFile, FailedSavesLeaveTheOldFileAndNoTemporary) {
  ASSERT_TRUE(save_restore_records(path_, {{"d", "a/.B"}}).ok());
  const std::string before = bytes();
  // Text that is not UTF-8 cannot be encoded.
  auto bad = save_restore_records(path_, {{"d", "\xff"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "恢复记录编码失败");
  // The old bytes are intact, so a failed encoding never gets as far as replacing the file.
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(files_in_folder(), 1u);
  // The rename fails when the records file is a folder that holds something.
  const fs::path other = dir_ / "other" / "state.json";
  fs::create_directories(other / "x");
  auto blocked = save_restore_records(other, {{"d", "a/.B"}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "无法替换恢复记录");
  // The one entry is the blocking folder itself, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(other.parent_path()), {})), 1u);
  // A folder that cannot be made.
  std::ofstream(dir_ / "plain") << "x";
  // A path component that is a regular file makes creating folders below it fail.
  auto no_dir = save_restore_records(dir_ / "plain" / "ime" / "state.json", {});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "无法创建恢复记录目录");
  // A bare file name has an empty parent path, so there is no folder to write in.
  EXPECT_EQ(save_restore_records("state.json", {}).error(), "恢复记录目录无效");
}

}  // namespace
}  // namespace vornale
