// Local files for the page: reading dropped files, staging bytes in the temporary folder, removing them.
#include "commands/local_files/local_file_staging.hpp"
#include "drive_fixture.hpp"
#include "support/base64.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Drives the local file commands through a dispatcher against a fake app. Both environment
// variables that steer the staging folder point at this test's own folder, so nothing is staged
// outside it.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto staged = std::make_shared<StagedUploads>();
    staged_ = staged;
    app_.states().manage(staged);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so values left behind would send later tests to
  // this test's folder.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // The reply comes back as text: "ok " and the JSON result, or "error " and the message. The
  // tests below cut three characters before parsing a result.
  std::string call(const std::string& command, const Json& args) {
    return test::dispatch_call(dispatcher_, &app_, command, args, nullptr, std::chrono::seconds(60));
  }
  Dispatcher dispatcher_{std::vector<CommandRow>(local_files_commands().begin(), local_files_commands().end())};
  test::FakeApp app_;
  test::TempFolder dir_;
  std::shared_ptr<StagedUploads> staged_;
};

TEST_F(LocalFiles, ReadsFilesUpToTheLimit) {
  test::write_file(dir_ / "PHOTO.JPEG", "abc");
  // Blanks around the path are dropped, and the upper-case extension still finds its type. "YWJj"
  // is base64 for "abc".
  EXPECT_EQ(call("read_local_file", {{"path", "  " + (dir_ / "PHOTO.JPEG").string() + " "}}),
            R"(ok {"name":"PHOTO.JPEG","mime":"image/jpeg","size":3,"dataB64":"YWJj"})");
  EXPECT_EQ(call("read_local_file", {{"path", "   "}}), "error 文件路径为空");
  EXPECT_EQ(call("read_local_file", {{"path", dir_.path().string()}}), "error 只能上传文件，不支持文件夹（请先压缩）");
  EXPECT_EQ(call("read_local_file", {{"path", (dir_ / "none").string()}}),
            "error 读取文件失败: No such file or directory");
  // The type comes from the name alone, as none of these files exist. Names without a known
  // extension, a leading-dot name among them, get the general binary type.
  for (auto [name, mime] : {std::pair{"archive.tar.gz", "application/octet-stream"}, std::pair{".bashrc", "application/octet-stream"},
                            std::pair{"a.APK", "application/vnd.android.package-archive"}, std::pair{"x.html", "text/html"},
                            std::pair{"README", "application/octet-stream"}}) {
    EXPECT_EQ(local_file_mime(name), mime) << name;
  }
  const fs::path limit = dir_ / "limit.bin";
  test::write_file(limit, "");
  // Growing an empty file sets its exact size without writing half a gigabyte of content.
  ASSERT_EQ(::truncate(limit.c_str(), static_cast<off_t>(LOCAL_FILE_LIMIT)), 0);
  auto at_limit = read_local_file(limit.string());  // directly: the page's copy of 700 MB adds nothing here
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ((*at_limit)["size"], LOCAL_FILE_LIMIT);
  // Base64 gives 4 characters for every 3 bytes. 512 MiB is 536870912 bytes: 178956970 full groups
  // and 2 bytes over, so one padded group of 4 is added.
  EXPECT_EQ((*at_limit)["dataB64"].get_ref<const std::string&>().size(), LOCAL_FILE_LIMIT / 3 * 4 + 4);
  // A single byte more is refused, though the size in the message still rounds to 512.0 MB.
  ASSERT_EQ(::truncate(limit.c_str(), static_cast<off_t>(LOCAL_FILE_LIMIT + 1)), 0);
  EXPECT_EQ(call("read_local_file", {{"path", limit.string()}}),
            "error 文件过大（512.0 MB），拖拽上传上限 512MB，请改用云盘推送");
  EXPECT_EQ(staged_size_text(std::uint64_t{2} << 30), "2.0 GB");
}

TEST_F(LocalFiles, StagesAndRemovesOnlyItsOwnFiles) {
  const std::string a = call("stage_local_upload", {{"name", "dir/app.apk"}, {"dataB64", base64_encode("apk!")}});
  ASSERT_EQ(a.rfind("ok ", 0), 0u) << a;
  const fs::path first = Json::parse(a.substr(3)).get<std::string>();
  EXPECT_EQ(first.parent_path(), dir_ / "vornale-upload");
  // A 32-character prefix, a dash and the 7 characters of "app.apk"; the "dir/" part of the given
  // name is gone.
  EXPECT_EQ(first.filename().string().size(), 32 + 1 + 7u);
  EXPECT_TRUE(first.filename().string().ends_with("-app.apk"));
  EXPECT_EQ(test::read_file(first), "apk!");
  // The same name staged again gets a path of its own, and empty content is a valid empty file.
  const fs::path second = Json::parse(call("stage_local_upload", {{"name", "dir/app.apk"}, {"dataB64", ""}}).substr(3)).get<std::string>();
  EXPECT_NE(first, second);
  EXPECT_EQ(test::read_file(second), "");
  // ".." leaves no usable file name, so the fallback name is taken.
  const fs::path unnamed = Json::parse(call("stage_local_upload", {{"name", ".."}, {"dataB64", "YQ=="}}).substr(3)).get<std::string>();
  EXPECT_TRUE(unnamed.filename().string().ends_with("-upload.bin"));

  // Decoding is strict: missing padding is refused here, and a line break inside the text in the
  // next call.
  EXPECT_EQ(call("stage_local_upload", {{"name", "a"}, {"dataB64", "YQ"}}).rfind("error 文件内容解析失败: ", 0), 0u);
  EXPECT_EQ(call("stage_local_upload", {{"name", "a"}, {"dataB64", "YWJj\nYWJj"}}).rfind("error 文件内容解析失败: ", 0), 0u);

  test::write_file(dir_ / "other.txt", "keep");
  // A path that was not staged is answered like a success, but the file stays.
  EXPECT_EQ(call("remove_staged_upload", {{"path", (dir_ / "other.txt").string()}}), "ok null");
  EXPECT_TRUE(fs::exists(dir_ / "other.txt"));
  EXPECT_EQ(call("remove_staged_upload", {{"path", first.string()}}), "ok null");
  EXPECT_FALSE(fs::exists(first));
  // Removal also forgets the path: a file put there afterwards is no longer the command's to
  // delete.
  test::write_file(first, "again");
  EXPECT_EQ(call("remove_staged_upload", {{"path", first.string()}}), "ok null");
  EXPECT_TRUE(fs::exists(first));
}

// Permission bits of the path itself, as lstat does not follow a link; 0 when it cannot be read.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The staging folder is the user's own: made private, and refused (with nothing written) when it already
// exists open to others or as a link that could lead anywhere.
TEST_F(LocalFiles, StagesOnlyIntoAFolderPrivateToTheUser) {
  const std::string apk = base64_encode("apk!");
  const std::string staged = call("stage_local_upload", {{"name", "a.apk"}, {"dataB64", apk}});
  ASSERT_EQ(staged.rfind("ok ", 0), 0u) << staged;
  const fs::path file = Json::parse(staged.substr(3)).get<std::string>();
  EXPECT_EQ(mode_of(dir_ / "vornale-upload"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // Without a runtime folder: the temporary folder, under a name of this user's own.
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string in_temp = call("stage_local_upload", {{"name", "b.apk"}, {"dataB64", apk}});
  ASSERT_EQ(in_temp.rfind("ok ", 0), 0u) << in_temp;
  // The user id in the name keeps users who share one temporary folder apart.
  const fs::path own = dir_ / ("vornale-upload-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(Json::parse(in_temp.substr(3)).get<std::string>()).parent_path(), own);
  EXPECT_EQ(mode_of(own), 0700u);

  // The link's target is itself private, so that case can only be refused for being a link.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"open to everyone", [](const fs::path& p) { fs::create_directories(p); ::chmod(p.c_str(), 0777); }},
      {"readable by the group", [](const fs::path& p) { fs::create_directories(p); ::chmod(p.c_str(), 0750); }},
      {"a link to a private folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"a file", [](const fs::path& p) { test::write_file(p, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // Each case starts from an empty runtime folder. remove_all deletes a link left by the case
    // before, not the folder it leads to.
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run");
    c.make(dir_ / "run/vornale-upload");
    const std::string refused = call("stage_local_upload", {{"name", "c.apk"}, {"dataB64", apk}});
    EXPECT_EQ(refused.rfind("error 创建暂存目录失败: ", 0), 0u) << refused;
    std::error_code ec;
    // Opening a plain file as a directory fails into `ec` and yields the end iterator, so the
    // count is 0 there too; for the link it counts the target's entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "run/vornale-upload", ec), fs::directory_iterator()), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace vornale
