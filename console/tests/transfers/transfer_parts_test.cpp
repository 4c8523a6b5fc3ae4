// The transfer rules without a box: names, target names, refusal texts, the restore stream's frames, query
// pairs, the display.json reader, the pack's ZIP rules and the download folder commands.
#include "commands/cloud_backup/backup_folder.hpp"
#include "commands/cloud_backup/backup_import.hpp"
#include "commands/cloud_backup/backup_target.hpp"
#include "commands/cloud_backup/import_frames.hpp"
#include "commands/cloud_backup/transfer_registry.hpp"
#include "commands/model_display/display_json.hpp"
#include "commands/model_display/pack_zip.hpp"
#include "common/fake_app.hpp"
#include "support/backup_name.hpp"
#include "transfers/zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Folds both results into one string, so a table can list successes and refusals side by side. The
// "ok " and "error " prefixes keep a value from passing for an error with the same text.
std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error(); }

// A folder of its own for each test, removed with all its contents when the test's scope ends,
// also after a failed ASSERT, which returns from the test.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/vornale-transfers-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Writes `bytes` letters x. An `mtime` of 0 leaves the current time in place, any other value is
  // seconds since 1970. The stream is closed before the time is set, since a later flush would
  // move it again.
  void file(const std::string& name, std::size_t bytes = 0, long mtime = 0) const {
    std::ofstream(path / name) << std::string(bytes, 'x');
    if (mtime) {
      // Access time first, then modification time, both in whole seconds.
      timeval tv[2] = {{mtime, 0}, {mtime, 0}};
      ::utimes((path / name).c_str(), tv);
    }
  }
};

// Trimming covers more than ASCII: E3 80 80 is the ideographic space and C2 A0 the no-break space.
// Refusals quote the trimmed name. Only "." and ".." are refused among the dot names, so "..."
// passes, and a control character inside a name is kept.
TEST(BackupName, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a.tar.gz \xE3\x80\x80", "ok a.tar.gz"},
      {"", "error 备份包名不能为空"},
      {" \t\xC2\xA0", "error 备份包名不能为空"},
      {" x/y ", "error 备份包名不能包含路径分隔符: x/y"},
      {"x\\y", "error 备份包名不能包含路径分隔符: x\\y"},
      {".", "error 备份包名不合法: ."},
      {" .. ", "error 备份包名不合法: .."},
      {"...", "ok ..."},
      {".env:\x01", "ok .env:\x01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(outcome(validate_backup_name(in)), want) << in;
}

// The number goes before the extension, with .tar.gz kept whole: a.tar.gz gives "a (1).tar.gz".
// The leading dot of .env starts no extension, so its number goes at the end. A digit already in
// the name is not counted on, so "b 1" becomes "b 1 (1)" and not "b 2".
TEST(BackupTarget, FreeNamesAndCopies) {
  TempDir d;
  EXPECT_EQ(unique_backup_target(d.path, "a.tar.gz"), d.path / "a.tar.gz");
  for (const char* taken : {"a.tar.gz", "a.tar", "b.zip", "pkg", ".env", "b 1.tar.gz"}) d.file(taken);
  EXPECT_EQ(unique_backup_target(d.path, "a.tar.gz"), d.path / "a (1).tar.gz");
  EXPECT_EQ(unique_backup_target(d.path, "a.tar"), d.path / "a (1).tar");
  EXPECT_EQ(unique_backup_target(d.path, "b.zip"), d.path / "b (1).zip");
  EXPECT_EQ(unique_backup_target(d.path, "pkg"), d.path / "pkg (1)");
  EXPECT_EQ(unique_backup_target(d.path, ".env"), d.path / ".env (1)");
  EXPECT_EQ(unique_backup_target(d.path, "b 1.tar.gz"), d.path / "b 1 (1).tar.gz");
  // With the plain name and all numbers from 1 to 999 taken, the search stops and falls back to
  // "(copy)".
  for (int n = 1; n <= 999; ++n) d.file("b 1 (" + std::to_string(n) + ").tar.gz");
  EXPECT_EQ(unique_backup_target(d.path, "b 1.tar.gz"), d.path / "b 1 (copy).tar.gz");
  // The suffix goes after the full name, so the final name comes back by cutting off ".part".
  EXPECT_EQ(partial_path_of(d.path / "a (1).tar.gz"), d.path / "a (1).tar.gz.part");
}

TEST(ReplyErrorText, MessageOrBody) {
  EXPECT_EQ(reply_error_text(R"({"message":"没有这个备份"})"), "没有这个备份");
  // An empty message counts as none, and the trimmed body is shown instead.
  EXPECT_EQ(reply_error_text(" {\"message\":\"\"} "), "{\"message\":\"\"}");
  EXPECT_EQ(reply_error_text(" plain "), "plain");
  EXPECT_EQ(reply_error_text(""), "");
  EXPECT_EQ(header_lower_ascii(std::string("Application/JSON; charset=utf-8")), "application/json; charset=utf-8");
  // One byte outside ASCII empties the whole result, rather than just being dropped or kept.
  EXPECT_EQ(header_lower_ascii(std::string("a\xC3\xA9")), "");
}

// The slashes at the end of the base are removed before the path is added. The query uses form
// encoding, so a space becomes "+", and the pairs keep the order they were given in.
TEST(BoxUrl, PathAndFormQuery) {
  auto u = box_url("http://127.0.0.9:8000///", "/backup/download", {{"name", "b 1.tar.gz"}, {"delete", "false"}});
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(*u, "http://127.0.0.9:8000/backup/download?name=b+1.tar.gz&delete=false");
  auto bad = box_url("not a url", "/x", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("宿主机地址不合法: ", 0), 0u) << bad.error();
}

// Options that were not set are left out of the query, while one set to false is sent:
// keepMac=false appears and keepPorts does not. The name is trimmed first.
TEST(ImportQuery, GivenOptionsInOrder) {
  EXPECT_EQ(import_query("f.tar", {}), (std::vector<std::pair<std::string, std::string>>{{"filename", "f.tar"}}));
  ImportStreamOptions o;
  o.index_num = 3;
  o.name = "  slot 3 ";
  o.start = true;
  o.keep_mac = false;
  auto q = import_query("f.tar", o);
  auto url = box_url("http://h:1", "/android/import", q);
  EXPECT_EQ(*url, "http://h:1/android/import?filename=f.tar&indexNum=3&name=slot+3&start=true&keepMac=false");
  // A name of only spaces is dropped like an unset one, and a negative index is passed on
  // unchanged.
  o.name = "   ";
  o.index_num = -2;
  EXPECT_EQ(*box_url("http://h:1", "", import_query("f", o)), "http://h:1?filename=f&indexNum=-2&start=true&keepMac=false");
  // Records: by key or as an array of the five values; wrong types and out-of-range numbers are refused.
  EXPECT_TRUE(read_json<ImportStreamOptions>(Json::parse(R"([1,"n",true,null,false])")));
  EXPECT_FALSE(read_json<ImportStreamOptions>(Json::parse(R"({"indexNum":"3"})")));
  // 2147483648 is one more than a signed 32-bit integer can hold, so it is refused and not
  // wrapped.
  EXPECT_FALSE(read_json<ImportStreamOptions>(Json::parse(R"({"indexNum":2147483648})")));
  // Null reads as not set, and an unknown key is ignored.
  EXPECT_TRUE(read_json<ImportStreamOptions>(Json::parse(R"({"keepPorts":null,"other":1})")));
}

TEST(ImportFrames, CutsReadsAndLimits) {
  ImportFrames f;
  std::vector<std::string> out;
  // The chunk ends in the middle of a word, so only the first frame comes out and the rest waits
  // for the next feed.
  ASSERT_TRUE(f.feed("data: {\"stage\":\"uploading\"}\n\nevent: x\ndata: {\"stage\":\"comp", out));
  EXPECT_EQ(out, std::vector<std::string>{"data: {\"stage\":\"uploading\"}"});
  EXPECT_FALSE(f.completed());
  // This finishes the waiting frame. CRLF endings come out as plain newlines, the extra blank
  // lines at the end make no frames, and new frames are appended to `out`, which makes three in
  // all.
  ASSERT_TRUE(f.feed("lete\",\"container\":\"c1\"}\r\n\r\ndata: {\"stage\":\"restoring\"}\r\n\r\n\n\n", out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "event: x\ndata: {\"stage\":\"complete\",\"container\":\"c1\"}");
  EXPECT_EQ(out[2], "data: {\"stage\":\"restoring\"}");
  // Still true although a "restoring" frame followed: completion, once seen, is not undone by a
  // later stage.
  EXPECT_TRUE(f.completed());
  EXPECT_EQ(f.instance_name(), "c1");
  // Two data lines make one object; "name" wins over "container", a non-text name is none.
  ASSERT_TRUE(f.feed("data: {\"stage\":\"complete\",\ndata: \"name\":5,\"container\":\"c2\"}\n\n", out));
  EXPECT_EQ(f.instance_name(), std::nullopt);
  ASSERT_TRUE(f.feed("data: {\"stage\":\"error\"}\n\n", out));
  EXPECT_EQ(f.error(), "导入失败");
  // The later error replaces the default text set above. The frame that isn't JSON is still passed
  // on and leaves the error as it was.
  ASSERT_TRUE(f.feed("data: {\"stage\":\"error\",\"msg\":\"磁盘满\"}\n\ndata: not json\n\n", out));
  EXPECT_EQ(f.error(), "磁盘满");
  EXPECT_EQ(out.back(), "data: not json");

  ImportFrames big;
  std::vector<std::string> none;
  // Exactly the limit may wait without a frame end, and the one byte after it breaks the stream
  // off.
  EXPECT_TRUE(big.feed(std::string(FRAME_PENDING_LIMIT, 'a'), none));
  auto over = big.feed("b", none);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "进度帧异常膨胀，已中断");
}

// Flattens the result into one line, so a table row can check size, density, rate and source at
// once. A missing rate prints as "none", which keeps it apart from a rate of 0.
std::string screen_of(const std::string& json) {
  auto s = read_display_json(json);
  if (!s) return "error " + s.error();
  return std::to_string(s->width) + "x" + std::to_string(s->height) + " dpi " + std::to_string(s->dpi) + " fps " +
         (s->fps ? std::to_string(*s->fps) : "none") + " " + s->source;
}

TEST(DisplayJson, ModesMetricsAndDensity) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"displayModes":[{"physicalWidth":1920,"physicalHeight":1080,"refreshRate":60},{"physicalWidth":1080,"physicalHeight":1920,"refreshRate":59.94}],"getRealMetrics":{"densityDpi":420}})",
       "1080x1920 dpi 420 fps 60 modes"},
      {R"({"displayModes":[{"physicalWidth":720,"physicalHeight":1280},{"physicalWidth":1080,"physicalHeight":2400,"refreshRate":"90"}],"getRealMetrics":{"densityDpi":"480.4"}})",
       "1080x2400 dpi 480 fps none modes"},
      {R"({"displayModes":[{"physicalWidth":1080,"physicalHeight":1920,"refreshRate":30},{"physicalWidth":1920,"physicalHeight":1080},{"physicalWidth":1080,"physicalHeight":1920,"refreshRate":90}],"getRealMetrics":{"densityDpi":320}})",
       "1080x1920 dpi 320 fps 30 modes"},
      {R"({"displayModes":[{"physicalWidth":0,"physicalHeight":5}],"getRealMetrics":{"widthPixels":720.5,"heightPixels":"1280"},"display_config":{"data.display.density":2.625}})",
       "721x1280 dpi 480 fps none realMetrics"},
      {R"({"getRealMetrics":{"widthPixels":720,"heightPixels":1280,"densityDpi":320},"display_config":{"data.display.densityDpi":0}})",
       "error 机型包里的 display.json 没有 DPI（densityDpi / density 都缺）"},
      {R"({"getRealMetrics":{"widthPixels":720,"heightPixels":1280},"display_config":{"data":{"display":{"densityDpi":1}}}})",
       "error 机型包里的 display.json 没有 DPI（densityDpi / density 都缺）"},
      {R"([1,2])", "error 机型包里的 display.json 没有屏幕参数（displayModes / getRealMetrics 都没有可用值）"},
  };
  // Among the rows, 720.5 pixels rounds to 721, and a size or density given as text is accepted
  // ("1280", "480.4" to 480), but a rate given as text counts as none. A mode with a zero side is
  // unusable, so the metrics are read instead. The JSON is printed on failure to tell the rows
  // apart.
  for (const auto& [json, want] : cases) EXPECT_EQ(screen_of(json), want) << json;
  EXPECT_EQ(screen_of("{oops").rfind("error 机型包里的 display.json 不是合法 JSON:", 0), 0u);
}

// The pack reader returns the entry's bytes without parsing them, so the tests compare them with
// this text exactly.
const char* const DISPLAY = R"({"getRealMetrics":{"widthPixels":720,"heightPixels":1280,"densityDpi":320}})";

// Entries are checked in archive order up to display.json. An unsafe name before it refuses the
// pack, the same name after it is not reached. The match ignores case and takes a backslash as a
// separator. The size limit is 2 MiB, so 2097153 bytes is one too many.
TEST(PackZip, FindsDisplayJsonWithinTheLimits) {
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip({{"a.txt", "x"}, {"Pack\\DISPLAY.JSON", DISPLAY}}))),
            std::string("ok ") + DISPLAY);
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip({{"../evil", "x"}, {"display.json", DISPLAY}}))),
            "error 机型包含不安全路径条目:../evil,已拒绝");
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip({{"display.json", DISPLAY}, {"../evil", "x"}}))),
            std::string("ok ") + DISPLAY);
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip({{"a/b.txt", "x"}}))),
            "error 机型包里没有 display.json（旧包或自采包可能缺屏幕参数）");
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip({{"big/display.json", std::string(2 * 1024 * 1024 + 1, ' ')}}))),
            "error 机型包里的 display.json 过大（2097153 字节），已拒绝");
  EXPECT_EQ(outcome(read_pack_display_json("PK not really")).rfind("error 盒子返回的不是有效机型包（zip 解析失败）:", 0), 0u);
  // A ".." is fine while the path stays inside its root: "a/../b" goes down one and back up, but
  // "a/../../b" climbs one above the start. A drive prefix is as bad as a leading slash of either
  // kind.
  for (const auto& [name, unsafe] : std::vector<std::pair<std::string, bool>>{
           {"/abs", true}, {"\\abs", true}, {"a/../../b", true}, {"a/../b", false}, {"./x/./y", false}, {"C:x", true}}) {
    EXPECT_EQ(is_unsafe_entry_name(name), unsafe) << name;
  }
}

// 19999 fillers and display.json make 20000, the largest count accepted. One more entry tips it
// over, so the refusal gives 20001.
TEST(PackZip, EntryCountLimit) {
  std::vector<test::ZipEntry> entries;
  for (int i = 0; i < 19999; ++i) entries.push_back({"e" + std::to_string(i), "", true});
  entries.push_back({"display.json", DISPLAY, true});
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip(entries))), std::string("ok ") + DISPLAY);
  entries.insert(entries.begin(), {"one-more", "", true});
  EXPECT_EQ(outcome(read_pack_display_json(test::make_zip(entries))), "error 机型包内条目过多（20001），已拒绝");
}

TEST(PackZip, AnEntryInflatingPastItsStatedSizeIsRefused) {
  // Valid JSON followed by 256 MiB of spaces, which deflate to very little. A reader that simply
  // cut the data at the stated size would still get a good document, so only a check for bytes
  // beyond it can refuse this.
  std::string padded = DISPLAY + std::string(256u * 1024 * 1024, ' ');
  std::string zip = test::make_zip({{"display.json", padded}});
  // Clearing alone keeps the capacity, so shrink_to_fit asks for the 256 MiB to be released before
  // the archive is read.
  padded.clear();
  padded.shrink_to_fit();
  // Both header kinds now state 1024 bytes while the deflated data is unchanged.
  test::patch_uncompressed_sizes(zip, 1024);
  EXPECT_EQ(outcome(read_pack_display_json(zip)), "error 读取机型包里的 display.json 失败:条目解压后超过声明的 1024 字节");
}

TEST(BackupFolder, InspectRemoveAndReveal) {
  TempDir d;
  d.file("a.part", 3, 1700000000);
  d.file("b.part", 5, 1700000100);
  d.file("c.partial", 1);
  d.file(".part", 2, 1600000000);
  fs::create_directory(d.path / "d.part");
  fs::create_symlink(d.path / "a.part", d.path / "e.part");
  auto r = backup_inspect_dir("  " + d.path.string() + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT((*r)["freeBytes"].get<std::uint64_t>(), 0u);
  // Newest first, with seconds turned into milliseconds. The folder and the symlink are not listed
  // although their names end in .part, nor is c.partial. A file named just ".part" is listed with
  // an empty target.
  EXPECT_EQ((*r)["partials"].dump(),
            R"([{"name":"b.part","target":"b","bytes":5,"modifiedMs":1700000100000},)"
            R"({"name":"a.part","target":"a","bytes":3,"modifiedMs":1700000000000},)"
            R"({"name":".part","target":"","bytes":2,"modifiedMs":1600000000000}])");
  EXPECT_EQ(backup_inspect_dir(" ").error(), "保存目录无效");
  EXPECT_EQ(backup_inspect_dir((d.path / "a.part").string()).error(), "保存目录无效");

  // The folder path is passed as a string, and success becomes "ok" so that each rule takes one
  // line.
  const auto removed = [&](const std::string& dir, const std::string& name) {
    auto x = backup_remove_partial(dir, name);
    return x ? std::string("ok") : x.error();
  };
  EXPECT_EQ(removed(d.path, "a.tar"), "只能删除 .part 残片");
  EXPECT_EQ(removed(d.path, ".prt"), "只能删除 .part 残片");
  EXPECT_EQ(removed(d.path, "x/a.part"), "备份包名不能包含路径分隔符: x/a.part");
  EXPECT_EQ(removed("/nonexistent-dir", "a.part"), "保存目录无效");
  EXPECT_EQ(removed(d.path, "zz.part"), "文件不存在");
  EXPECT_EQ(removed(d.path, " b.part "), "ok");
  EXPECT_FALSE(fs::exists(d.path / "b.part"));
  // The name passes the checks but belongs to a folder, so deleting fails. Only the prefix is
  // compared, since the reason comes after it.
  EXPECT_EQ(removed(d.path, "d.part").rfind("删除残片失败: ", 0), 0u);

  test::FakeApp app;
  auto missing = backup_reveal_file(&app, (d.path / "nope").string());
  EXPECT_EQ(missing ? "" : missing.error(), "文件不存在");
  // The link is resolved before it is shown, so the recorded path is that of a.part. That file
  // must therefore still exist here, which is why the removals above use b.part.
  ASSERT_TRUE(backup_reveal_file(&app, " " + (d.path / "e.part").string()));
  EXPECT_EQ(app.revealed(), std::vector<std::string>{fs::canonical(d.path / "a.part").string()});
}

}  // namespace
}  // namespace vornale
