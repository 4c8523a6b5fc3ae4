// Importing files: the walk, the events and rows of each file, the media probe on real pictures, covers and
// clips made by ffmpeg, and the volume check.
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/picture_codec.hpp"
#include "drive_fixture.hpp"

#include <cstdio>
#include <mutex>

namespace vornale {
namespace {

namespace fs = std::filesystem;

using test::RecordingTransport;

// Returns what the command prints to standard output. The exit status is dropped and a failed
// popen gives an empty string, so a command that breaks shows up as a text mismatch in the
// caller's check.
std::string run(const std::string& shell) {
  std::string out;
  FILE* p = ::popen(shell.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A fatal assertion leaves only the function it stands in, so after a failed ffmpeg the calling
// test still runs on. Callers put single quotes around paths themselves, since the string goes
// through a shell.
void ffmpeg(const std::string& args) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + args).c_str()), 0) << args;
}

// A JPEG whose EXIF block says "rotate 90° clockwise to view" (orientation 6).
void add_orientation_6(const fs::path& jpeg) {
  std::string data = test::read_file(jpeg);
  static const unsigned char APP1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                       'I', 'I', 0x2A, 0x00, 0x08, 0, 0, 0,
                                       0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0, 0, 0, 0x06, 0x00, 0, 0,
                                       0, 0, 0, 0};
  // Offset 2 is just behind the JPEG's two-byte start marker. The block is inserted, not written
  // over anything, so the picture data only moves back.
  data.insert(2, reinterpret_cast<const char*>(APP1), sizeof APP1);
  test::write_file(jpeg, data);
}

class DriveImport : public test::DriveCommands {
 protected:
  // Runs one import on a fresh transport. The default probe gives no free-space figure, so results
  // don't hang on the disk of the machine running the tests. A failed import records a failure and
  // returns an empty list, which is why callers assert the size before they index.
  std::vector<UploadOutcome> upload(const std::vector<std::string>& paths,
                                    FreeSpaceProbe space = [](const fs::path&) { return std::nullopt; }) {
    auto transport = std::make_shared<RecordingTransport>();
    transport_ = transport;
    Channel channel(transport, 1);
    auto r = drive_upload_files(*state_, paths, &channel, space);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<UploadOutcome>{};
  }
  // The pointer goes into the caller's vector, so that vector must be a named one that outlives
  // it. A missing name records a failure and gives null, so callers assert before they
  // dereference.
  const UploadOutcome* by_name(const std::vector<UploadOutcome>& all, const std::string& name) {
    for (const auto& o : all) {
      if (o.name == name) return &o;
    }
    ADD_FAILURE() << "no outcome for " << name;
    return nullptr;
  }
  // Decodes the stored thumbnail instead of trusting the row. One that can't be read gives {0, 0},
  // which matches no expected size.
  std::pair<std::uint32_t, std::uint32_t> thumb_size(const std::string& id) {
    const std::string rel = column(id, "thumb_path");
    auto p = Picture::from_file(root() / rel);
    if (!p) return {0, 0};
    return {p->width(), p->height()};
  }
  // Replaced by each upload() call: read the events of one import before starting the next.
  std::shared_ptr<RecordingTransport> transport_;
  fs::path src() { return dir_ / "src"; }
};

TEST_F(DriveImport, WalkSkipsJunkDotEntriesAndDeepFolders) {
  test::write_file(src() / "a.txt", "a");
  test::write_file(src() / ".hidden", "h");
  test::write_file(src() / "Thumbs.db", "t");
  test::write_file(src() / ".git/config", "g");
  fs::path seven = src(), eight;
  // Builds src/d1/.../d7. A file in the seventh folder is still found, one in d8 below it is not.
  for (int i = 1; i <= 7; ++i) seven /= "d" + std::to_string(i);
  test::write_file(seven / "seven.txt", "7");
  test::write_file(seven / "d8" / "eight.txt", "8");
  std::vector<std::string> names;
  // A missing path next to a good one adds nothing and doesn't stop the walk. Alone, as in the
  // call further down, it leaves nothing to import, and that is an error.
  for (const auto& f : collect_upload_files({src().string(), (dir_ / "missing").string()})) {
    names.push_back(f.filename().string());
  }
  // Directory iteration has no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "seven.txt"}));

  EXPECT_EQ(call("drive_upload_files", {{"paths", {(dir_ / "missing").string()}}, {"onEvent", "__CHANNEL__:1"}}),
            "error 没有可上传的文件");
  EXPECT_EQ(human_size(512), "512.0 B");
  EXPECT_EQ(human_size(1610612736), "1.5 GB");
  // TB is the largest unit, so 3 << 50 bytes, 3 × 1024 TB, prints as 3072.0 TB.
  EXPECT_EQ(human_size(std::uint64_t{3} << 50), "3072.0 TB");
}

TEST_F(DriveImport, EventsRowsAndDigests) {
  // Three and a half MiB: enough to cross three whole-MiB marks and leave a rest.
  std::string big(3 * 1024 * 1024 + 512 * 1024, 'x');
  test::write_file(src() / "big.bin", big);
  test::write_file(src() / "empty.txt", "");
  test::write_file(src() / "backup.TAR.GZ", "gz");
  test::write_file(src() / "README", "read me");
  const auto outcomes = upload({(src() / "big.bin").string(), (src() / "empty.txt").string(),
                                (src() / "backup.TAR.GZ").string(), (src() / "README").string()});
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) EXPECT_FALSE(o.error) << o.name << ": " << *o.error;

  const UploadOutcome* b = by_name(outcomes, "big.bin");
  ASSERT_TRUE(b && b->id);
  std::vector<std::string> kinds;
  for (const auto& m : transport_->messages()) {
    // All four files report on one channel, so the path picks out this file's events.
    if (m["path"] != b->path) continue;
    // The shift turns bytes into whole MiB, giving "progress1" to "progress3". The last half MiB
    // gets no progress event of its own; "done" follows directly.
    kinds.push_back(m["type"].get<std::string>() + (m.contains("transferred") ? std::to_string(m["transferred"].get<std::uint64_t>() >> 20) : ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "progress1", "progress2", "progress3", "done"}));
  // The digest comes from a separate tool. cut keeps the 64 hex digits and tr drops the newline,
  // so the text can equal the column exactly.
  EXPECT_EQ(column(*b->id, "sha256"), run("sha256sum '" + (src() / "big.bin").string() + "' | cut -c1-64 | tr -d '\\n'"));
  EXPECT_EQ(test::read_file(root() / column(*b->id, "storage_path")), big);
  EXPECT_EQ(column(*b->id, "source"), "upload");

  const UploadOutcome* e = by_name(outcomes, "empty.txt");
  ASSERT_TRUE(e && e->id);
  EXPECT_EQ(column(*e->id, "sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const UploadOutcome* t = by_name(outcomes, "backup.TAR.GZ");
  ASSERT_TRUE(t && t->id);
  // The double extension is kept whole and lowercased, and the stored copy is named by id plus
  // that extension.
  EXPECT_EQ(column(*t->id, "ext"), "tar.gz");
  EXPECT_EQ(*t->category, "backup");
  EXPECT_TRUE(column(*t->id, "storage_path").ends_with(*t->id + ".tar.gz"));
  const UploadOutcome* r = by_name(outcomes, "README");
  ASSERT_TRUE(r && r->id);
  EXPECT_EQ(column(*r->id, "category"), "other");
  EXPECT_EQ(column(*r->id, "mime"), "<null>");
  // Without an extension the stored name is the bare id; the slash shows that nothing stands
  // before it.
  EXPECT_TRUE(column(*r->id, "storage_path").ends_with("/" + *r->id));

  // The page's messages keep their keys in order.
  bool saw_done = false;
  // Looks at the raw text, because key order is part of what is checked.
  for (const auto& text : transport_->texts()) {
    if (text.find(R"("type":"done")") == std::string::npos) continue;
    saw_done = true;
    EXPECT_EQ(text.find(R"({"type":"done","path":)"), 0u) << text;
    EXPECT_NE(text.find(R"("duplicate":false})"), std::string::npos) << text;
  }
  // Without this the loop would also pass if no "done" message came at all.
  EXPECT_TRUE(saw_done);

  // The same file again: a duplicate, with its own row and copy; dot-files never remain in the store.
  const auto again = upload({(src() / "README").string()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].duplicate);
  EXPECT_NE(again[0].id, r->id);
  for (const auto& entry : fs::recursive_directory_iterator(root() / "files")) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }

  // A file modified before 1970 has no modification time.
  test::write_file(src() / "old.txt", "old");
  ASSERT_EQ(std::system(("touch -d '1960-01-01' '" + (src() / "old.txt").string() + "'").c_str()), 0);
  const auto old = upload({(src() / "old.txt").string()});
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(column(*old[0].id, "file_mtime"), "<null>");
}

// A name past a phone's 255 bytes is refused per file. Only bytes that are not UTF-8 get there from a local file
// name, as each is shown as a three-byte replacement character.
TEST_F(DriveImport, NamesPastAPhonesLimitAreRefused) {
  // 251 + 4 = 255 bytes, exactly the limit.
  const std::string longest = std::string(251, 'a') + ".txt";
  // On disk this is 104 bytes, which the file system takes. Shown, it is 100 × 3 + 4 = 304 bytes,
  // past the limit.
  const std::string stretched = std::string(100, '\xff') + ".txt";
  test::write_file(src() / longest, "fits");
  test::write_file(src() / stretched, "too long once shown");
  const auto outcomes = upload({(src() / longest).string(), (src() / stretched).string()});
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    // Matched by path, since the second file's shown name differs from its bytes on disk.
    if (o.path == (src() / longest).string()) {
      EXPECT_FALSE(o.error) << *o.error;
    } else {
      EXPECT_EQ(o.error, "文件名过长:最多 255 字节(一个汉字占 3 字节)");
      EXPECT_FALSE(o.id);
    }
  }
  // The refused file left no row, and it didn't hold back the other one.
  EXPECT_EQ(ok("drive_list_files")["total"], 1);
}

TEST_F(DriveImport, NoRoomFailsBeforeAnything) {
  test::write_file(src() / "a.bin", "a");
  // Growing the file with truncate makes it sparse: it counts as 3 GiB but takes almost no disk
  // space.
  ASSERT_EQ(::truncate((src() / "a.bin").c_str(), off_t{3} << 30), 0);
  auto transport = std::make_shared<RecordingTransport>();
  Channel channel(transport, 1);
  auto r = drive_upload_files(*state_, {src().string()}, &channel,
                              [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "磁盘剩余空间不足:需要 3.0 GB,仅剩 1.0 GB");
  // Not even a "start" event was sent, so the space check comes before the first file is touched.
  EXPECT_TRUE(transport->messages().empty());
  EXPECT_EQ(ok("drive_list_files")["total"], 0);
}

TEST_F(DriveImport, PicturesCoversAndClipsGetThumbnails) {
  const fs::path s = src();
  // ffmpeg doesn't create the output folder.
  fs::create_directories(s);
  ffmpeg("-f lavfi -i color=c=red:s=4000x3000 -frames:v 1 '" + (s / "photo.jpg").string() + "'");
  add_orientation_6(s / "photo.jpg");
  ffmpeg("-f lavfi -i color=c=blue:s=100x50 -frames:v 1 '" + (s / "wide.png").string() + "'");
  ffmpeg("-f lavfi -i color=c=green:s=30x30 -frames:v 1 '" + (s / "square.png").string() + "'");
  // The song carries two attached pictures, 100x50 and 30x30. The row and thumbnail expected below
  // come from the 100x50 one.
  ffmpeg("-f lavfi -i anullsrc=r=44100:cl=mono -i '" + (s / "wide.png").string() + "' -i '" +
         (s / "square.png").string() + "' -map 0:a -map 1 -map 2 -t 0.5 -c:a libmp3lame -c:v png -id3v2_version 3 "
         "-disposition:v attached_pic '" + (s / "song.mp3").string() + "'");
  // 0.32 s at 25 frames a second is 8 frames, so a clip far shorter than a second must still give
  // a frame.
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 0.32 -c:v mpeg4 '" + (s / "short.mp4").string() + "'");
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 '" + (s / "long.mp4").string() + "'");
  test::write_file(s / "drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  test::write_file(s / "broken.jpg", "\xFF\xD8\xFF\xE0 truncated");
  // Needed only to build the song. Left in place, it would be imported as an eighth file.
  fs::remove(s / "square.png");

  const auto outcomes = upload({s.string()});
  ASSERT_EQ(outcomes.size(), 7u);
  // The photo's sides are swapped by its orientation: 4000x3000 is recorded as 3000x4000 and
  // shrunk to 240x320. Small sources are enlarged: wide.png grows 3.2 times to 320x160, the song's
  // cover 6.4 times to 640x320. For clips the row holds the enlarged 640x480, not the 320x240 of
  // the source.
  const struct {
    const char* name;
    const char* width;
    const char* height;
    std::pair<std::uint32_t, std::uint32_t> thumb;
  } cases[] = {
      {"photo.jpg", "3000", "4000", {240, 320}},
      {"wide.png", "100", "50", {320, 160}},
      {"song.mp3", "100", "50", {640, 320}},
      {"short.mp4", "640", "480", {640, 480}},
      {"long.mp4", "640", "480", {640, 480}},
      {"drawing.svg", "<null>", "<null>", {0, 0}},
      {"broken.jpg", "<null>", "<null>", {0, 0}},
  };
  for (const auto& c : cases) {
    const UploadOutcome* o = by_name(outcomes, c.name);
    ASSERT_TRUE(o && o->id) << c.name;
    EXPECT_FALSE(o->error) << c.name;
    EXPECT_EQ(column(*o->id, "width"), c.width) << c.name;
    EXPECT_EQ(column(*o->id, "height"), c.height) << c.name;
    // A zero width marks files that import without error but get no thumbnail.
    if (c.thumb.first) {
      EXPECT_EQ(thumb_size(*o->id), c.thumb) << c.name;
    } else {
      EXPECT_EQ(column(*o->id, "thumb_path"), "<null>") << c.name;
    }
  }
  const UploadOutcome* svg = by_name(outcomes, "drawing.svg");
  // The null column alone wouldn't show a thumbnail file left behind on disk.
  EXPECT_FALSE(fs::exists(root() / ("thumbs/image/" + *svg->id + ".jpg")));
}

}  // namespace
}  // namespace vornale
