/*
 * Checks how a drive store is opened and how interrupted push tasks are settled, on real SQLite
 * databases. Opening a root creates folders, schema and seeds, adds missing columns and purges
 * junk rows, so several tests prepare a database, close it and open it again to see the effect.
 * Results are mostly read back through SQL rather than through the store's own functions. The
 * remaining tests cover file names, extensions, month folders and times.
 */
#include "db/drive_store.hpp"

#include "db/drive_schema.hpp"
#include "db/push_settlement.hpp"
#include "db/query_text.hpp"
#include "db/temp_folder.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

using test::text_of;

TEST(DriveStore, NewRootGetsFoldersSchemaAndSeeds) {
  TempFolder dir;
  // Three levels are missing, so opening has to create the whole chain of parents.
  const fs::path root = dir / "not" / "yet" / "there";
  auto store = drive_store_open(root);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store->root, root);
  EXPECT_TRUE(fs::is_directory(root / "files"));
  EXPECT_TRUE(fs::is_directory(root / "thumbs"));
  // A reference into the store, usable only as long as store itself lives.
  sqlite::Connection& db = store->db;
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  // SQLite keeps WAL mode in the file, but foreign key enforcement belongs to the connection, so
  // each open has to switch it on again.
  EXPECT_EQ(text_of(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(db, "SELECT group_concat(code || ':' || name || ':' || icon || ':' || sort, ' ') FROM "
                        "(SELECT * FROM drive_category ORDER BY rowid)"),
            "image:图片:ri:image-line:1 audio:音频:ri:music-2-line:2 video:视频:ri:video-line:3 "
            "apk:安装包:ri:install-line:4 backup:备份包:ri:archive-line:5 document:文档:ri:file-text-line:6 "
            "other:其他:ri:file-3-line:99");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM drive_ext_rule WHERE mime IS NOT NULL"), "48");
  EXPECT_EQ(text_of(db, "SELECT category || ' ' || mime FROM drive_ext_rule WHERE ext = 'tar.gz'"),
            "backup application/gzip");
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('drive_push_task_item')"),
            "id,task_id,file_id,file_name,device_container,device_name,android_type,action,target_path,status,"
            "transferred,error,finished_at,note,host_id,host_name,host_ip,provider_task_id");
  // Ordering sqlite_master by rowid gives the order of creation. The index query skips rows
  // without sql, which are the indexes SQLite makes by itself for keys.
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                        "ORDER BY rowid)"),
            "drive_category,drive_ext_rule,drive_file,drive_apk_info,drive_setting,drive_push_task,"
            "drive_push_task_item");
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                        "AND sql IS NOT NULL ORDER BY name)"),
            "idx_drive_file_category,idx_drive_file_created,idx_drive_file_name,idx_push_item_task");

  // Deleting a file deletes its package row.
  ASSERT_TRUE(db.exec("INSERT INTO drive_file(id, original_name, name, ext, category, size, storage_path) "
                      "VALUES ('f', 'a.apk', 'a.apk', 'apk', 'apk', 1, 'files/apk/2026/12/f.apk');"
                      "INSERT INTO drive_apk_info(file_id, package_name) VALUES ('f', 'com.x');"
                      "DELETE FROM drive_file WHERE id = 'f';").ok());
  // The package row goes only through the foreign key's cascade; with enforcement off it would
  // stay and the count would be 1.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM drive_apk_info"), "0");
}

TEST(DriveStore, ReopeningKeepsEditedSeedsAndAddsOnlyMissingColumns) {
  TempFolder dir;
  {
    // An older database built by hand: the item table has host_ip and note but lacks host_id,
    // host_name and provider_task_id. The block closes this connection before the store opens the
    // same file.
    auto seed = sqlite::Connection::open(dir / "drive.sqlite3");
    ASSERT_TRUE(seed->exec(
        "CREATE TABLE drive_category (code TEXT PRIMARY KEY, name TEXT NOT NULL, icon TEXT NOT NULL, "
        "sort INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO drive_category VALUES ('image', 'Pictures', 'my-icon', 1);"
        "CREATE TABLE drive_push_task (id TEXT PRIMARY KEY, status TEXT NOT NULL, total INTEGER NOT NULL, "
        "created_at TEXT NOT NULL, finished_at TEXT);"
        "CREATE TABLE drive_push_task_item (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, file_id TEXT, "
        "file_name TEXT NOT NULL, device_container TEXT NOT NULL, device_name TEXT, android_type TEXT, "
        "action TEXT NOT NULL, target_path TEXT, status TEXT NOT NULL DEFAULT 'pending', transferred INTEGER, "
        "error TEXT, finished_at TEXT, host_ip TEXT, note TEXT);"
        "INSERT INTO drive_push_task VALUES ('t', 'finished', 1, '2026-01-01 00:00:00', NULL);"
        "INSERT INTO drive_push_task_item(id, task_id, file_name, device_container, action, transferred) "
        "VALUES ('i1', 't', 'a', 'c', 'upload', NULL), ('i2', 't', 'b', 'c', 'upload', 7);").ok());
  }
  auto store = drive_store_open(dir.path());
  ASSERT_TRUE(store.ok()) << store.error();
  sqlite::Connection& db = store->db;
  // Seeding must not overwrite a category that is already there. The edited image row stays, and
  // the six missing seeds bring the count to 7.
  EXPECT_EQ(text_of(db, "SELECT name || ' ' || icon FROM drive_category WHERE code = 'image'"), "Pictures my-icon");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM drive_category"), "7");
  // Column numbers start at 0, so the first 13 columns are 0 to 12. Added columns land after the
  // existing ones, so the order differs from a fresh database and statements should name their
  // columns.
  EXPECT_EQ(text_of(db, "SELECT group_concat(name || ' ' || type, ',') FROM pragma_table_info('drive_push_task_item') "
                        "WHERE cid >= 13"),
            "host_ip TEXT,note TEXT,host_id TEXT,host_name TEXT,provider_task_id TEXT");
  // The NULL of i1 has become 0 while the 7 of i2 stays. group_concat skips NULL, so an unrepaired
  // row would give just "7".
  EXPECT_EQ(text_of(db, "SELECT group_concat(transferred, ',') FROM (SELECT transferred FROM drive_push_task_item "
                        "ORDER BY id)"),
            "0,7");
}

TEST(DriveStore, JunkRowsArePurgedWithTheirThumbnailsButNotTheirFiles) {
  TempFolder dir;
  struct Row {
    const char* id;
    const char* storage_path;
    bool junk;
  };
  // Junk is judged by the last part of storage_path, as a whole and without regard to case.
  // "thumbs.db.bak" and "icon" without the carriage return therefore stay, and a path ending in a
  // slash has an empty name, which is not junk.
  const Row rows[] = {
      {"dot", "files/other/2026/12/.DS_Store", true},
      {"thumbs", "files/image/2026/12/Thumbs.db", true},
      {"ehthumbs", "files/image/2026/12/EHTHUMBS.DB", true},
      {"desktop", "files/other/2026/12/desktop.ini", true},
      {"icon-cr", "files/other/2026/12/Icon\r", true},
      {"no-slash", ".hidden", true},
      {"icon", "files/other/2026/12/icon", false},
      {"bak", "files/other/2026/12/thumbs.db.bak", false},
      {"plain", "files/image/2026/12/photo.png", false},
      {"trailing-slash", "files/other/2026/12/", false},
  };
  {
    // The first open only supplies the schema. Its connection ends with the block, and the purge
    // under test happens in the second open.
    auto first = drive_store_open(dir.path());
    ASSERT_TRUE(first.ok());
    // ?1 fills id, original_name and name, so the ids, not the junk names, stand in the name
    // columns. All rows are trashed, which shows that the purge does not pass over the trash.
    auto ins = first->db.prepare(
        "INSERT INTO drive_file(id, original_name, name, ext, category, size, storage_path, thumb_path, status) "
        "VALUES (?1, ?1, ?1, '', 'other', 1, ?2, ?3, 'trashed')");
    auto apk = first->db.prepare("INSERT INTO drive_apk_info(file_id) VALUES (?1)");
    for (const auto& r : rows) {
      const std::string thumb = std::string("thumbs/other/") + r.id + ".jpg";
      test::write_file(dir / thumb, "t");
      test::write_file(dir / r.storage_path, "f");
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
      // statements are reset on every round.
      ins->reset();
      ASSERT_TRUE(ins->bind(1, r.id).bind(2, r.storage_path).bind(3, thumb).run().ok());
      apk->reset();
      ASSERT_TRUE(apk->bind(1, r.id).run().ok());
    }
  }
  auto store = drive_store_open(dir.path());
  ASSERT_TRUE(store.ok()) << store.error();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // Two counts in one SELECT always yield a row, even when the file itself is gone, so step()
    // can be asserted for junk rows too.
    auto q = store->db.prepare("SELECT (SELECT count(*) FROM drive_file WHERE id = ?1), "
                               "(SELECT count(*) FROM drive_apk_info WHERE file_id = ?1)");
    ASSERT_TRUE(*q->bind(1, r.id).step());
    EXPECT_EQ(q->integer(0), r.junk ? 0 : 1);
    EXPECT_EQ(q->integer(1), r.junk ? 0 : 1);
    EXPECT_EQ(fs::exists(dir / (std::string("thumbs/other/") + r.id + ".jpg")), !r.junk);
    // The stored file stays on disk even when its row and thumbnail are removed.
    EXPECT_TRUE(fs::exists(dir / r.storage_path));
  }
}

TEST(DriveStore, RootThatCannotBeCreatedFailsWithThePlainError) {
  TempFolder dir;
  test::write_file(dir / "file", "x");
  // The parent is a regular file, so no folder can be made below it. The error is the system's
  // text alone, without the path.
  auto store = drive_store_open(dir / "file" / "drive");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "Not a directory");
}

TEST(DriveStore, JunkNames) {
  // A leading dot is enough, even for "." alone. The other names must match completely: one
  // carriage return after Icon, not two, and no blank after desktop.ini.
  const struct {
    std::string_view name;
    bool junk;
  } cases[] = {
      {"", false},          {".", true},           {".profile", true},     {"Icon\r", true},
      {"ICON\r", true},     {"Icon", false},       {"Icon\r\r", false},    {"Thumbs.db", true},
      {"THUMBS.DB", true},  {"thumbs.db.bak", false}, {"ehthumbs.db", true}, {"Desktop.INI", true},
      {"desktop.ini ", false}, {"photo.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_system_junk_file_name(c.name), c.junk);
  }
}

TEST(DriveStore, ExtensionsAndCategories) {
  const struct {
    std::string_view name, ext;
  } exts[] = {{"A.PNG", "png"}, {"b.Tar.Gz", "tar.gz"}, {"c.gz", "gz"}, {"noext", ""},
              {"trailing.", ""}, {".profile", "profile"}, {"x.y.Z", "z"}};
  // The text after the last dot, in lower case, except that tar.gz is kept whole. A leading dot
  // gets no special treatment, so ".profile" gives "profile".
  for (const auto& e : exts) EXPECT_EQ(drive_file_ext(e.name), e.ext) << e.name;

  TempFolder dir;
  auto store = drive_store_open(dir.path());
  ASSERT_TRUE(store.ok());
  // "foo.apk" shows that an extension of several parts can be classified by its last one. Unknown
  // and empty extensions are not errors: they fall to "other" with no MIME type.
  const struct {
    std::string_view ext, category;
    std::optional<std::string> mime;
  } classes[] = {{"png", "image", "image/png"},
                 {"tar.gz", "backup", "application/gzip"},
                 {"foo.apk", "apk", "application/vnd.android.package-archive"},
                 {"xyz", "other", std::nullopt},
                 {"", "other", std::nullopt}};
  for (const auto& c : classes) {
    SCOPED_TRACE(std::string(c.ext));
    auto r = drive_classify_ext(store->db, c.ext);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->category, c.category);
    EXPECT_EQ(r->mime, c.mime);
  }
  auto folder = drive_month_folder(store->db, "video");
  ASSERT_TRUE(folder.ok());
  // The folder is category, year and month in local time, such as video/2026/12, and SQLite's own
  // clock supplies the expected value.
  EXPECT_EQ(*folder, "video/" + text_of(store->db, "SELECT strftime('%Y/%m', 'now', 'localtime')"));
  // The first star opens the result, and the optional inside is empty: a time of 0 means no time,
  // not the start of 1970.
  EXPECT_FALSE(*drive_local_time_text(0));
  EXPECT_EQ(**drive_local_time_text(86400 * 365), text_of(store->db, "SELECT datetime(31536000, 'unixepoch', 'localtime')"));
}

TEST(PushSettlement, TasksLeftRunningGetFinalStatuses) {
  TempFolder dir;
  auto store = drive_store_open(dir.path());
  ASSERT_TRUE(store.ok());
  sqlite::Connection& db = store->db;
  ASSERT_TRUE(db.exec(test::read_file(FIXTURE_DIR "/push_tasks_in_flight.sql")).ok());

  auto changed = settle_push_tasks_in_flight(db);
  ASSERT_TRUE(changed.ok()) << changed.error();
  // The first three terms match the items below: 3 were installing, 2 transferring and 3 pending.
  EXPECT_EQ(*changed, 3 + 2 + 3 + 1);

  const std::string install = PUSH_INSTALL_UNKNOWN_TEXT, transfer = PUSH_TRANSFER_UNKNOWN_TEXT,
                    pending = PUSH_NOT_STARTED_TEXT;
  // An interrupted install may have gone through, so it needs review, while transfers and items
  // not started count as failed. Items that already had an outcome keep their status and error.
  // The two done- rows stay pending and transferring, so the status of an item alone does not
  // decide whether it is settled.
  const struct {
    const char* id;
    const char* status;
    std::string error;  // "-" for NULL
    bool finished_now;
  } items[] = {
      {"mixed-installing", "needs_review", install, true},
      {"mixed-transferring", "failed", transfer, true},
      {"mixed-pending", "failed", pending, true},
      {"mixed-success", "success", "-", false},
      {"all-1", "success", "-", false},
      {"up-transferring", "failed", transfer, true},
      {"up-pending", "failed", pending, true},
      {"ip-installing", "needs_review", install, true},
      {"ip-pending-1", "failed", pending, true},
      {"apks-installing", "needs_review", install, true},
      {"sk-skipped", "skipped", "任务已取消", false},
      {"fi-failed", "failed", "HTTP 500", false},
      {"pr-review", "needs_review", "earlier", false},
      {"pr-canceled", "canceled", "-", false},
      {"done-pending", "pending", "-", false},
      {"done-transferring", "transferring", "-", false},
  };
  // Times are stored as text from year down to second, so comparing them as text follows time
  // order. The one-minute margin allows for the time between settling and this query.
  auto q = db.prepare("SELECT status, error, finished_at >= datetime('now', 'localtime', '-1 minutes') "
                      "FROM drive_push_task_item WHERE id = ?1");
  for (const auto& it : items) {
    SCOPED_TRACE(it.id);
    q->reset();
    ASSERT_TRUE(*q->bind(1, it.id).step());
    EXPECT_EQ(q->text(0), it.status);
    EXPECT_EQ(q->text_or_null(1).value_or("-"), it.error);
    EXPECT_EQ(q->integer(2) == 1, it.finished_now);
  }

  // Where a fixed finished_at is expected, it has to come from stored data, so settling must not
  // overwrite it with the present time. The other tasks must have been stamped within the last
  // minute.
  const struct {
    const char* id;
    const char* status;
    const char* finished_at;  // nullptr: set to now
  } tasks[] = {
      {"t-mixed", "needs_review", nullptr},        {"t-all-success", "finished", nullptr},
      {"t-empty", "failed", nullptr},              {"t-upload-partial", "partial", "2026-12-01 10:09:00"},
      {"t-install-pending", "needs_review", nullptr}, {"t-apks-installing", "needs_review", nullptr},
      {"t-skipped", "partial", nullptr},           {"t-done", "finished", "2026-12-01 09:05:00"},
      {"t-failed-items", "partial", nullptr},      {"t-prior-review", "needs_review", nullptr},
      {"t-canceled", "partial", nullptr},  // a canceled item is not delivered, like a skipped one
  };
  auto t = db.prepare("SELECT status, finished_at, finished_at >= datetime('now', 'localtime', '-1 minutes') "
                      "FROM drive_push_task WHERE id = ?1");
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.id);
    t->reset();
    ASSERT_TRUE(*t->bind(1, task.id).step());
    EXPECT_EQ(t->text(0), task.status);
    if (task.finished_at) EXPECT_EQ(t->text(1), task.finished_at);
    else EXPECT_EQ(t->integer(2), 1);
  }

  // A second run finds nothing left to settle, so repeating the call changes no outcome and no
  // time.
  auto again = settle_push_tasks_in_flight(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST(PushSettlement, FailureStopsAtTheFailingStatement) {
  // The fresh memory database has no tables, so the very first statement fails. The error names
  // the item table, which shows that items are dealt with before the statuses of their tasks.
  auto db = sqlite::Connection::open_memory();
  ASSERT_TRUE(db.ok());
  auto r = settle_push_tasks_in_flight(*db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such table: drive_push_task_item");
}

}  // namespace
}  // namespace vornale
