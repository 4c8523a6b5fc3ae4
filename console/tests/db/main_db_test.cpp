/*
 * Checks main_db_open on real SQLite files in a temporary folder: an empty folder, an old database
 * loaded from a fixture, a second opening, and two openings that must fail. A test that needs an
 * earlier database builds it in an inner block, so that connection is closed before main_db_open
 * takes the same path. Results are read back through text_of, often with several rows or columns
 * packed into one string, so a single comparison covers them all. Failures are compared with the
 * exact error text.
 */
#include "db/main_db.hpp"

#include "db/alias_db.hpp"
#include "db/query_text.hpp"
#include "db/temp_folder.hpp"
#include "db/schema_dump.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vornale {
namespace {

using test::TempFolder;

using test::text_of;

// The lock is a temporary that ends with the return, so the caller holds a bare reference, which
// is valid only while the AliasDb lives.
sqlite::Connection& connection(AliasDb& db) { return **db.db.lock(); }

TEST(MainDb, EmptyFolderGetsTheWholeSchema) {
  TempFolder dir;
  auto db = main_db_open(dir.path());
  ASSERT_TRUE(db.ok()) << db.error();
  auto lock = (*db)->db.lock();
  sqlite::Connection& conn = **lock;
  EXPECT_EQ(test::schema_dump(conn), test::read_file(GOLDEN_DIR "/main_schema.txt"));
  EXPECT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text_of(conn, "SELECT group_concat(version) FROM task_history_migration"), "1");
  // Highest cid first, so this names the last column: a fresh table must end in device_id just as
  // a migrated one does, where ADD COLUMN can only append.
  EXPECT_EQ(text_of(conn, "SELECT name FROM pragma_table_info('cloud_hosts') ORDER BY cid DESC LIMIT 1"), "device_id");
  // Looked for while the database is still open, because SQLite removes the log when the last
  // connection closes cleanly.
  EXPECT_TRUE(std::filesystem::exists(dir / "pelloro-console.sqlite3-wal"));
}

TEST(MainDb, OldestFileIsMigratedBackFilledAndItsGestureRunsClosed) {
  TempFolder dir;
  {
    auto seed = sqlite::Connection::open(dir / MAIN_DB_FILE);
    ASSERT_TRUE(seed.ok());
    ASSERT_TRUE(seed->exec(test::read_file(FIXTURE_DIR "/main_db_oldest.sql")).ok());
  }
  std::vector<std::string> adopted;
  // Records each id the opening reports, to be matched with the stored rows further down.
  MainDbHooks hooks{[&](const std::string& id) { adopted.push_back(id); }};
  auto db = main_db_open(dir.path(), hooks);
  ASSERT_TRUE(db.ok()) << db.error();
  sqlite::Connection& conn = connection(**db);

  // Column migrations: added at the end, existing rows read the defaults.
  EXPECT_EQ(text_of(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('qz_vpc')"),
            "id,ip,port,username,password,exp_time,group_id,remarks,create_date,update_date,user_id,del_flag");
  EXPECT_EQ(text_of(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('qz_vpc_group')"),
            "id,name,create_date,update_date,user_id,remarks,del_flag");
  // DISTINCT folds equal rows together, so this one value proves that every row reads the same.
  // The typeof part pins the storage class: del_flag is text here but an integer in qz_vpc_group.
  EXPECT_EQ(text_of(conn, "SELECT group_concat(DISTINCT user_id || '/' || del_flag || '/' || typeof(del_flag)) FROM qz_vpc"),
            "local/0/text");
  EXPECT_EQ(text_of(conn, "SELECT user_id || '/' || del_flag || '/' || typeof(del_flag) FROM qz_vpc_group"),
            "local/0/integer");
  EXPECT_EQ(text_of(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('cloud_hosts')"),
            "id,name,ip,port,sort,created_at,device_id");

  // Back-fill: NULL and empty ids get distinct "vpc-" ids of 40 characters; the others keep theirs.
  std::set<std::string> ids;
  auto st = conn.prepare("SELECT id, ip FROM qz_vpc ORDER BY rowid");
  while (*st->step()) {
    const std::string id = st->text(0), ip = st->text(1);
    if (ip == "10.0.0.4") {
      EXPECT_EQ(id, "keep-me");
      continue;
    }
    EXPECT_EQ(id.substr(0, 4), "vpc-");
    EXPECT_EQ(id.size(), 40u);
    // The id is "vpc-" (4 characters) and a UUID of 36, 40 in all. The version digit is at index
    // 14 of the UUID, so at 4 + 14 = 18 here.
    EXPECT_EQ(id[18], '4');  // version 4
    ids.insert(id);
  }
  // A set drops duplicates, so a repeated id would make this smaller than 3.
  EXPECT_EQ(ids.size(), 3u);
  // An ASSERT, because the next line reads adopted[0].
  ASSERT_EQ(adopted.size(), 1u);  // only the record whose id was the empty text
  EXPECT_EQ(text_of(conn, "SELECT ip FROM qz_vpc WHERE id = '" + adopted[0] + "'"), "10.0.0.2");

  // Gesture runs of the last process read 'interrupted' with a finish time; their live devices too.
  EXPECT_EQ(text_of(conn, "SELECT group_concat(id || '=' || status, ' ') FROM "
                          "(SELECT id, status FROM rpa_gesture_run ORDER BY id)"),
            "r-finished=finished r-old-interrupted=interrupted r-paused=interrupted r-preparing=interrupted "
            "r-running=interrupted r-stopping=interrupted");
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM rpa_gesture_run WHERE status = 'interrupted' AND finished_at IS NULL"), "0");
  // A run that already had a finish time keeps it; closing must not stamp it again.
  EXPECT_EQ(text_of(conn, "SELECT finished_at FROM rpa_gesture_run WHERE id = 'r-old-interrupted'"), "2026-01-01 00:00:00");
  // r-finished/d-running still reads 'running': a device is closed because of its run's status,
  // not its own alone. The last number is rounds, which closing must leave as it was.
  EXPECT_EQ(text_of(conn, "SELECT group_concat(run_id || '/' || device_name || '=' || status || '/' || rounds, ' ') FROM "
                          "(SELECT * FROM rpa_gesture_run_device ORDER BY id)"),
            "r-paused/d-queued=interrupted/3 r-paused/d-preparing=interrupted/0 r-paused/d-running=interrupted/1 "
            "r-paused/d-paused=interrupted/2 r-paused/d-done=done/7 r-paused/d-failed=failed/1 "
            "r-finished/d-running=running/4 r-old-interrupted/d-queued=interrupted/0");

  // Deleting a run deletes its devices (foreign keys are on for this connection).
  ASSERT_TRUE(conn.exec("DELETE FROM rpa_gesture_run WHERE id = 'r-paused'").ok());
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM rpa_gesture_run_device WHERE run_id = 'r-paused'"), "0");
}

TEST(MainDb, SecondStartKeepsEverything) {
  TempFolder dir;
  std::string first_dump;
  {
    auto db = main_db_open(dir.path());
    ASSERT_TRUE(db.ok());
    sqlite::Connection& conn = connection(**db);
    ASSERT_TRUE(conn.exec("INSERT INTO device_aliases(container_id, name) VALUES ('c1', 'one');"
                          "INSERT INTO qz_vpc(id, ip) VALUES ('vpc-x', '10.0.0.9');")
                    .ok());
    // Taken before the block closes the database, so it shows the schema exactly as the first
    // opening left it.
    first_dump = test::schema_dump(conn);
  }
  auto db = main_db_open(dir.path());
  ASSERT_TRUE(db.ok());
  sqlite::Connection& conn = connection(**db);
  EXPECT_EQ(test::schema_dump(conn), first_dump);
  EXPECT_EQ(text_of(conn, "SELECT name FROM device_aliases"), "one");
  EXPECT_EQ(text_of(conn, "SELECT id FROM qz_vpc"), "vpc-x");
  // Still one row: the second opening must not record the migration again.
  EXPECT_EQ(text_of(conn, "SELECT count(*) FROM task_history_migration"), "1");
}

TEST(MainDb, UnopenableFolderFailsWithSqlitesText) {
  TempFolder dir;
  // A plain file used as the folder, so no database can be created below it.
  test::write_file(dir / "not-a-folder", "x");
  auto db = main_db_open(dir / "not-a-folder");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "unable to open database file");
}

TEST(MainDb, FailingStepEndsTheOpeningWithItsText) {
  TempFolder dir;
  {
    // A view where a table is expected makes the column migration fail.
    auto seed = sqlite::Connection::open(dir / MAIN_DB_FILE);
    ASSERT_TRUE(seed->exec("CREATE VIEW cloud_hosts AS SELECT 1 AS id").ok());
  }
  auto db = main_db_open(dir.path());
  ASSERT_FALSE(db.ok());
  // SQLite's own message with no step name in front, unlike the schema errors of
  // profile_store_open.
  EXPECT_EQ(db.error(), "Cannot add a column to a view");
}

}  // namespace
}  // namespace vornale
