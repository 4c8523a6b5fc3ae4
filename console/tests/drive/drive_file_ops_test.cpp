// File operations: rename, category change, open, reveal, Trash and export, with the desktop's real
// facilities (GIO's default handler, a recording file manager on the session bus, the Trash on disk).
#include "drive_fixture.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::DriveRow;

// XDG folders with a recording default handler for text files, and a file manager that records what it was
// asked to show. Set before GIO reads the environment, once per process.
class Desktop : public ::testing::Environment {
 public:
  static Desktop* instance;
  fs::path home;
  fs::path opened_log() const { return home / "opened.txt"; }
  fs::path trash_files() const { return home / "data/Trash/files"; }

  void SetUp() override {
    home = fs::temp_directory_path() / ("vornale-drive-desktop-" + std::to_string(::getpid()));
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    const fs::path script = home / "record.sh";
    test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    test::write_file(home / "data/applications/recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                         " %f\nMimeType=text/plain;\n");
    test::write_file(home / "config/mimeapps.list", "[Default Applications]\ntext/plain=recorder.desktop\n");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) start_file_manager();
  }
  void TearDown() override {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  bool has_file_manager() const { return loop_ != nullptr; }
  std::vector<std::string> shown() {
    std::lock_guard l(m_);
    return shown_;
  }

 private:
  void start_file_manager() {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* call, gpointer self) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            auto* d = static_cast<Desktop*>(self);
            while (g_variant_iter_next(uris, "&s", &uri)) {
              std::lock_guard l(d->m_);
              d->shown_.emplace_back(uri);
            }
            g_variant_iter_free(uris);
            g_dbus_method_invocation_return_value(call, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      loop_ = g_main_loop_new(ctx, FALSE);
      ready.set_value(r != nullptr);
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(node);
      g_object_unref(bus);
      g_main_context_pop_thread_default(ctx);
    });
    if (!owned.get()) ADD_FAILURE() << "could not own the file manager's name";
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::vector<std::string> shown_;
};

Desktop* Desktop::instance = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

class DriveFileOps : public test::DriveCommands {};

TEST_F(DriveFileOps, RenameKeepsOrChangesTheExtension) {
  add(DriveRow{.id = "j", .name = "a.jpg", .category = "image"});
  add(DriveRow{.id = "v", .name = "b.avi", .category = "video"});
  add(DriveRow{.id = "t", .name = "c.txt", .category = "document"});
  add(DriveRow{.id = "n", .name = "d.txt", .category = "document"});
  const struct {
    const char* id;
    const char* typed;
    const char* name;
    const char* ext;
    const char* category;
    const char* mime;
    const char* path;
  } cases[] = {
      {"j", "  photo \u3000", "photo.jpg", "jpg", "image", "<null>", "files/image/2024/01/j.jpg"},
      {"j", "Photo.JPG", "Photo.JPG", "jpg", "image", "<null>", "files/image/2024/01/j.jpg"},
      {"v", "clip.mp4", "clip.mp4", "mp4", "video", "video/mp4", "files/video/2024/01/v.mp4"},
      {"t", "backup.tar.gz", "backup.tar.gz", "tar.gz", "backup", "application/gzip", "files/document/2024/01/t.tar.gz"},
      {"n", "notes.xyz", "notes.xyz", "xyz", "other", "<null>", "files/document/2024/01/n.xyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("drive_rename_file", {{"id", c.id}, {"newName", c.typed}}), "ok null") << c.typed;
    EXPECT_EQ(column(c.id, "name"), c.name);
    EXPECT_EQ(column(c.id, "ext"), c.ext);
    EXPECT_EQ(column(c.id, "category"), c.category);
    EXPECT_EQ(column(c.id, "mime"), c.mime);
    EXPECT_EQ(column(c.id, "storage_path"), c.path);
    EXPECT_TRUE(fs::exists(root() / c.path)) << c.path;
  }
  EXPECT_FALSE(fs::exists(root() / "files/video/2024/01/v.avi"));
  EXPECT_EQ(column("v", "original_name"), "b.avi");

  const std::string forbidden = "error 文件名包含非法字符 \\ / : * ? \" < > |";
  for (const char* bad : {"a/b.txt", "a:b", "say \"hi\"", "x|y", "q?"}) {
    EXPECT_EQ(call("drive_rename_file", {{"id", "j"}, {"newName", bad}}), forbidden) << bad;
  }
  EXPECT_EQ(call("drive_rename_file", {{"id", "j"}, {"newName", "  \t "}}), "error 文件名不能为空");
  EXPECT_EQ(call("drive_rename_file", {{"id", "zz"}, {"newName", "x"}}), "error 文件不存在");
}

// A name is held to what a phone's file system takes (255 bytes of UTF-8), counted after the kept extension is
// added, so that every file of the drive can be pushed.
TEST_F(DriveFileOps, RenameKeepsNamesWithinAPhonesLimit) {
  add(DriveRow{.id = "t", .name = "c.txt", .category = "document"});
  const std::string too_long = "error 文件名过长:最多 255 字节(一个汉字占 3 字节)";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string typed;
    std::string name;  // empty: refused
  } cases[] = {
      {repeat("a", 251) + ".txt", repeat("a", 251) + ".txt"},         // 255 bytes
      {"  " + repeat("b", 251) + ".txt  ", repeat("b", 251) + ".txt"},  // the spaces around are trimmed first
      {repeat("a", 252) + ".txt", ""},
      {repeat("a", 252), ""},                                        // 256 once the kept ".txt" is added
      {repeat("长", 83) + ".txt", repeat("长", 83) + ".txt"},          // 249 + 4 bytes
      {repeat("长", 84) + ".txt", ""},                                // 252 + 4 bytes, though only 88 characters
      {repeat("n", 10000) + ".txt", ""},
  };
  std::string name = "c.txt";
  for (const auto& c : cases) {
    if (!c.name.empty()) name = c.name;
    EXPECT_EQ(call("drive_rename_file", {{"id", "t"}, {"newName", c.typed}}), c.name.empty() ? too_long : "ok null")
        << c.typed.size();
    EXPECT_EQ(column("t", "name"), name) << c.typed.size();
  }
}

TEST_F(DriveFileOps, CategoryChangeKeepsOrFindsTheFolder) {
  add(DriveRow{.id = "p", .name = "app.apk", .category = "apk"});
  add(DriveRow{.id = "loose", .name = "x.bin", .storage_path = "files/loose.bin"});
  add(DriveRow{.id = "gone", .name = "y.txt", .category = "document", .storage_path = "files/g.txt", .stored = false});
  exec("UPDATE drive_file SET updated_at = '2000-01-01 00:00:00'");

  EXPECT_EQ(call("drive_set_category", {{"id", "p"}, {"category", "apk"}}), "ok null");
  EXPECT_EQ(column("p", "updated_at"), "2000-01-01 00:00:00");

  EXPECT_EQ(call("drive_set_category", {{"id", "p"}, {"category", "other"}}), "ok null");
  EXPECT_EQ(column("p", "category"), "other");
  EXPECT_EQ(column("p", "ext"), "apk");
  EXPECT_EQ(column("p", "storage_path"), "files/apk/2024/01/p.apk");
  EXPECT_NE(column("p", "updated_at"), "2000-01-01 00:00:00");

  char month[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(month, sizeof month, "%Y/%m", std::localtime(&now));
  EXPECT_EQ(call("drive_set_category", {{"id", "loose"}, {"category", "backup"}}), "ok null");
  const std::string moved = std::string("files/backup/") + month + "/loose.bin";
  EXPECT_EQ(column("loose", "storage_path"), moved);
  EXPECT_TRUE(fs::exists(root() / moved));
  EXPECT_FALSE(fs::exists(root() / "files/loose.bin"));

  EXPECT_EQ(call("drive_set_category", {{"id", "gone"}, {"category", "image"}}), "ok null");
  EXPECT_EQ(column("gone", "storage_path"), std::string("files/image/") + month + "/gone.txt");
  EXPECT_FALSE(fs::exists(root() / "files/image"));

  EXPECT_EQ(call("drive_set_category", {{"id", "p"}, {"category", "Other"}}), "error 未知分类: Other");
  EXPECT_EQ(call("drive_set_category", {{"id", "zz"}, {"category", "other"}}), "error 文件不存在");
}

TEST_F(DriveFileOps, OpenAndRevealUseTheDesktop) {
  add(DriveRow{.id = "t", .name = "note.txt", .category = "document"});
  add(DriveRow{.id = "m", .name = "missing.txt", .category = "document", .stored = false});
  const fs::path stored = root() / "files/document/2024/01/t.txt";
  EXPECT_EQ(call("drive_open_file", {{"id", "t"}}), "ok null");
  std::string opened;
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = test::read_file(Desktop::instance->opened_log());
  }
  EXPECT_EQ(opened, stored.string() + "\n");
  EXPECT_EQ(call("drive_open_file", {{"id", "m"}}), "error 文件已不存在");
  EXPECT_EQ(call("drive_open_file", {{"id", "zz"}}), "error 文件不存在");

  EXPECT_EQ(call("drive_reveal_file", {{"id", "m"}}), "error No such file or directory");
  EXPECT_EQ(call("drive_reveal_file", {{"id", "zz"}}), "error 文件不存在");
  if (!Desktop::instance->has_file_manager()) GTEST_SKIP() << "no session bus";
  EXPECT_EQ(call("drive_reveal_file", {{"id", "t"}}), "ok null");
  EXPECT_EQ(Desktop::instance->shown(),
            std::vector<std::string>{"file://" + fs::canonical(stored).string()});
}

TEST_F(DriveFileOps, DeleteMovesToTheTrashOnce) {
  add(DriveRow{.id = "a", .name = "trash-me-a.txt", .category = "document"});
  add(DriveRow{.id = "b", .name = "b.txt", .category = "document", .status = "lost", .stored = false});
  add(DriveRow{.id = "c", .name = "c.txt", .category = "document", .status = "trashed"});
  const Json ids = {"a", "zz", "b", "c"};
  EXPECT_EQ(call("drive_delete_files", {{"ids", ids}}), "ok 2");
  EXPECT_FALSE(fs::exists(root() / "files/document/2024/01/a.txt"));
  EXPECT_EQ(test::read_file(Desktop::instance->trash_files() / "a.txt"), "trash-me-a.txt");
  EXPECT_EQ(column("a", "status"), "trashed");
  EXPECT_NE(column("a", "trashed_at"), "<null>");
  EXPECT_EQ(column("b", "status"), "trashed");
  EXPECT_TRUE(fs::exists(root() / "files/document/2024/01/c.txt"));
  EXPECT_EQ(call("drive_delete_files", {{"ids", ids}}), "ok 0");
  EXPECT_EQ(call("drive_delete_files", {{"ids", Json::array()}}), "ok 0");
  EXPECT_EQ(ok("drive_list_files")["total"], 0);
}

TEST_F(DriveFileOps, ExportNamesClashesLikeTheFileManager) {
  add(DriveRow{.id = "a1", .name = "a.txt"});
  add(DriveRow{.id = "a2", .name = "a.txt"});
  add(DriveRow{.id = "r", .name = "report.tar.gz"});
  add(DriveRow{.id = "m", .name = "README"});
  add(DriveRow{.id = "gone", .name = "gone.txt", .stored = false});
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  EXPECT_EQ(call("drive_export_files", {{"ids", {"a1", "a2"}}, {"destDir", " " + out.string() + " "}}),
            R"(ok ["a.txt","a (1).txt"])");
  EXPECT_EQ(call("drive_export_files", {{"ids", {"a1", "r", "r", "m", "m"}}, {"destDir", out.string()}}),
            R"x(ok ["a (2).txt","report.tar.gz","report.tar (1).gz","README","README (1)"])x");
  EXPECT_EQ(test::read_file(out / "a (1).txt"), "a.txt");
  EXPECT_EQ(call("drive_export_files", {{"ids", Json::array()}, {"destDir", out.string()}}), "ok []");
  EXPECT_EQ(call("drive_export_files", {{"ids", {"a1", "gone"}}, {"destDir", out.string()}}),
            "error 源文件缺失: gone.txt");
  EXPECT_TRUE(fs::exists(out / "a (3).txt"));  // copies before the failure stay
  EXPECT_EQ(call("drive_export_files", {{"ids", {"a1", "zz"}}, {"destDir", out.string()}}), "error 文件不存在");
  EXPECT_FALSE(fs::exists(out / "a (4).txt"));
  for (const std::string& bad : {std::string(), std::string("  "), (out / "a.txt").string(), (dir_ / "no").string()}) {
    EXPECT_EQ(call("drive_export_files", {{"ids", {"a1"}}, {"destDir", bad}}), "error 导出目录无效") << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(DriveFileOps, TasksWithoutTheDriveEndAbnormally) {
  test::FakeApp empty;
  target_ = &empty;
  EXPECT_EQ(call("drive_delete_files", {{"ids", {"a"}}}), "error 删除任务异常: state `DriveState` is not managed");
  EXPECT_EQ(call("drive_export_files", {{"ids", {"a"}}, {"destDir", dir_.path().string()}}),
            "error 导出任务异常: state `DriveState` is not managed");
  EXPECT_EQ(call("drive_rename_file", {{"id", "a"}, {"newName", "b"}}),
            "error " + state_not_managed_text("drive_rename_file", "state"));
  target_ = &app_;
}

}  // namespace
}  // namespace vornale
