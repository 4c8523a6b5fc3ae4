// The catalogue: paging, order, filters, statistics and one file's detail.
#include "drive_fixture.hpp"

namespace vornale {
namespace {

using test::DriveRow;

class DriveCatalogue : public test::DriveCommands {
 protected:
  std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["list"]) out.push_back(r["id"]);
    return out;
  }
  // Files f00..f(n-1), created a second apart, sizes 1..n.
  void add_many(int n) {
    for (int i = 0; i < n; ++i) {
      char id[8], at[32];
      std::snprintf(id, sizeof id, "f%02d", i);
      std::snprintf(at, sizeof at, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
      add(DriveRow{.id = id, .name = std::string(id) + ".txt", .category = "document", .size = i + 1, .created_at = at});
    }
  }
};

TEST_F(DriveCatalogue, EmptyDriveAnswersNothing) {
  EXPECT_EQ(call("drive_list_files"), R"(ok {"list":[],"total":0,"page":1,"pageSize":60})");
  EXPECT_EQ(call("drive_category_stats"), "ok []");
}

TEST_F(DriveCatalogue, PagesAreClampedAndCutByTheDatabase) {
  add_many(65);
  const Json first = ok("drive_list_files");
  EXPECT_EQ(first["total"], 65);
  ASSERT_EQ(first["list"].size(), 60u);
  EXPECT_EQ(first["list"][0]["id"], "f64");
  const struct {
    Json args;
    std::int64_t page, page_size;
    std::size_t count;
    const char* first_id;
  } cases[] = {
      {{{"pageSize", 0}}, 1, 1, 1, "f64"},
      {{{"pageSize", -5}}, 1, 1, 1, "f64"},
      {{{"pageSize", 500}}, 1, 200, 65, "f64"},
      {{{"page", 0}, {"pageSize", 10}}, 1, 10, 10, "f64"},
      {{{"page", -3}, {"pageSize", 10}}, 1, 10, 10, "f64"},
      {{{"page", 2}, {"pageSize", 60}}, 2, 60, 5, "f04"},
      {{{"page", 9}, {"pageSize", 60}}, 9, 60, 0, nullptr},
      // Offsets past the 64-bit range are past the end too, never a wrapped first page.
      {{{"page", INT64_MAX}}, INT64_MAX, 60, 0, nullptr},
      {{{"page", INT64_MAX / 100}, {"pageSize", 200}}, INT64_MAX / 100, 200, 0, nullptr},
      {{{"page", nullptr}, {"pageSize", nullptr}}, 1, 60, 60, "f64"},
  };
  for (const auto& c : cases) {
    const Json r = ok("drive_list_files", c.args);
    EXPECT_EQ(r["page"], c.page) << c.args;
    EXPECT_EQ(r["pageSize"], c.page_size) << c.args;
    EXPECT_EQ(r["total"], 65) << c.args;
    ASSERT_EQ(r["list"].size(), c.count) << c.args;
    if (c.first_id) {
      EXPECT_EQ(r["list"][0]["id"], c.first_id) << c.args;
    }
  }
  EXPECT_EQ(call("drive_list_files", {{"page", 1.5}}).rfind("error invalid args `page` for command `drive_list_files`", 0), 0u);
  EXPECT_EQ(call("drive_list_files", {{"pageSize", "2"}}).rfind("error invalid args `pageSize`", 0), 0u);
}

TEST_F(DriveCatalogue, OrdersAndFilters) {
  add(DriveRow{.id = "a", .name = "beta.TXT", .category = "document", .size = 5, .created_at = "2024-01-02 00:00:00"});
  add(DriveRow{.id = "b", .name = "Alpha report.pdf", .category = "document", .size = 9, .created_at = "2024-01-01 00:00:00"});
  add(DriveRow{.id = "c", .name = "it's.png", .category = "image", .size = 1, .created_at = "2024-01-02 00:00:00"});
  add(DriveRow{.id = "d", .name = "gone.png", .category = "image", .created_at = "2024-01-03 00:00:00", .status = "lost"});
  add(DriveRow{.id = "e", .name = "bin.png", .category = "image", .created_at = "2024-01-03 00:00:00", .status = "trashed"});
  exec("UPDATE drive_file SET name = 'renamed.pdf' WHERE id = 'b'");
  const struct {
    Json args;
    std::vector<std::string> ids;
  } cases[] = {
      {Json::object(), {"c", "a", "b"}},
      {{{"sort", "name_asc"}}, {"a", "c", "b"}},
      {{{"sort", "size_desc"}}, {"b", "a", "c"}},
      {{{"sort", "created_asc"}}, {"b", "a", "c"}},
      {{{"sort", "NAME_ASC"}}, {"c", "a", "b"}},
      {{{"category", "all"}}, {"c", "a", "b"}},
      {{{"category", ""}}, {"c", "a", "b"}},
      {{{"category", "image"}}, {"c"}},
      {{{"category", "video"}}, {}},
      {{{"keyword", "  ALPHA \u3000"}}, {"b"}},
      {{{"keyword", "it's"}}, {"c"}},
      {{{"keyword", "bet_"}}, {"a"}},
      {{{"keyword", "%"}}, {"c", "a", "b"}},
      {{{"keyword", "   "}}, {"c", "a", "b"}},
      {{{"keyword", "zzz"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ok("drive_list_files", c.args)), c.ids) << c.args;
  EXPECT_EQ(call("drive_list_files", {{"category", "ALL"}}), "error 未知分类: ALL");
  EXPECT_EQ(call("drive_list_files", {{"category", " doc"}}), "error 未知分类:  doc");

  EXPECT_EQ(call("drive_category_stats"),
            R"(ok [{"code":"document","count":2,"size":14},{"code":"image","count":1,"size":1}])");
}

TEST_F(DriveCatalogue, GetFileAnswersAnyStatusWithPackageDetails) {
  add(DriveRow{.id = "p", .name = "app.apk", .category = "apk", .size = 3});
  add(DriveRow{.id = "l", .name = "gone.png", .category = "image", .status = "lost", .stored = false});
  exec("UPDATE drive_file SET thumb_path = 'thumbs/p.jpg', width = 4, height = 5, mime = 'x/y' WHERE id = 'p'");
  exec("INSERT INTO drive_apk_info(file_id, package_name, app_name, version_code) VALUES ('p', 'com.x', 'X', '7')");
  const std::string p = call("drive_get_file", {{"id", "p"}});
  const std::string r = root().string();
  EXPECT_EQ(p, "ok {\"id\":\"p\",\"originalName\":\"app.apk\",\"name\":\"app.apk\",\"ext\":\"apk\",\"category\":\"apk\","
               "\"mime\":\"x/y\",\"size\":3,\"sha256\":null,\"storagePath\":\"files/apk/2024/01/p.apk\","
               "\"thumbPath\":\"thumbs/p.jpg\",\"thumbAbs\":\"" + r + "/thumbs/p.jpg\",\"fileAbs\":\"" + r +
               "/files/apk/2024/01/p.apk\",\"width\":4,\"height\":5,\"durationMs\":null,\"fileMtime\":null,"
               "\"source\":\"upload\",\"status\":\"ready\",\"createdAt\":\"2024-01-01 00:00:00\",\"updatedAt\":"
               "\"2024-01-01 00:00:00\",\"apk\":{\"fileId\":\"p\",\"packageName\":\"com.x\",\"appName\":\"X\","
               "\"versionName\":null,\"versionCode\":\"7\",\"iconPath\":null,\"minSdk\":null,\"targetSdk\":null}}");
  const Json lost = ok("drive_get_file", {{"id", "l"}});
  EXPECT_EQ(lost["status"], "lost");
  EXPECT_TRUE(lost["thumbPath"].is_null());
  EXPECT_TRUE(lost["thumbAbs"].is_null());
  EXPECT_TRUE(lost["apk"].is_null());
  EXPECT_EQ(call("drive_get_file", {{"id", "nope"}}), "error 文件不存在");
  EXPECT_EQ(call("drive_get_file").rfind("error invalid args `id`", 0), 0u);

  // A value of the wrong storage type fails the read; nothing partial is answered.
  exec("UPDATE drive_file SET size = 'big' WHERE id = 'p'");
  EXPECT_EQ(call("drive_get_file", {{"id", "p"}}), "error Invalid column type non-integer at index: 6, name: size");
  exec("UPDATE drive_file SET size = 3, name = x'00' WHERE id = 'p'");
  { const std::string listed = call("drive_list_files"); EXPECT_EQ(listed.rfind("error Invalid column type", 0), 0u) << listed; }
}

TEST_F(DriveCatalogue, BrokenOrMissingStateFails) {
  state_->store.mark_broken();
  for (const char* c : {"drive_list_files", "drive_category_stats"}) EXPECT_EQ(call(c), "error 云盘库被占用") << c;
  EXPECT_EQ(call("drive_get_file", {{"id", "x"}}), "error 云盘库被占用");
  test::FakeApp empty;
  target_ = &empty;
  EXPECT_EQ(call("drive_list_files"), "error " + state_not_managed_text("drive_list_files", "state"));
  EXPECT_EQ(call("drive_get_file", {{"id", "x"}}), "error " + state_not_managed_text("drive_get_file", "state"));
  target_ = &app_;
}

}  // namespace
}  // namespace vornale
