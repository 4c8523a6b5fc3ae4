/*
 * Pins the contract of the SQLite wrapper with real connections, in memory or in a temp folder:
 * connection settings, bound values, error texts, literal file names and column lookup. Failures
 * come back as result values whose error() carries the message, so the tests compare texts instead
 * of catching exceptions.
 */
#include "db/sqlite.hpp"

#include "db/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

TEST(Sqlite, EveryConnectionHasTheSameSettings) {
  test::TempFolder dir;
  auto db = sqlite::Connection::open(dir / "a.sqlite3");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(**sqlite::query_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(**sqlite::query_text(*db, "PRAGMA busy_timeout"), "5000");
  auto mem = sqlite::Connection::open_memory();
  EXPECT_EQ(**sqlite::query_text(*mem, "PRAGMA foreign_keys"), "1");
}

TEST(Sqlite, ValuesTravelOnlyThroughPlaceholders) {
  auto db = sqlite::Connection::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL)").ok());
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  const std::string hostile = "x'); DROP TABLE t; --";
  // 1 << 40 does not fit in 32 bits, so a narrowed integer would show; 1.5 is exact in binary, so
  // plain equality works below.
  ASSERT_TRUE(ins->bind(1, hostile).bind(2, std::int64_t{1} << 40).bind(3, 1.5).run().ok());
  auto sel = db->prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->text(0), hostile);
  EXPECT_EQ(sel->integer(1), std::int64_t{1} << 40);
  EXPECT_EQ(sel->real(2), 1.5);
  EXPECT_FALSE(*sel->step());

  auto bad = db->prepare("SELECT ?1");
  // The statement has one placeholder. The failed bind is reported by the next step().
  bad->bind(2, "out of range");
  auto r = bad->step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "column index out of range");
  EXPECT_EQ(db->prepare("SELECT nope FROM t").error(), "no such column: nope");
}

TEST(Sqlite, UserPathsAreNeverUris) {
  test::TempFolder dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto db = sqlite::Connection::open("file:drive.sqlite3?mode=ro");
  // Restored before the assertions, since a failed ASSERT returns early and would leave the
  // process in a folder about to be removed.
  fs::current_path(cwd);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t (a)").ok());  // writable: the query text was part of the name
  EXPECT_TRUE(fs::exists(dir / "file:drive.sqlite3?mode=ro"));
}

TEST(Sqlite, ColumnNamesOfATable) {
  auto db = sqlite::Connection::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE \"odd name\" (a, \"b c\")").ok());
  EXPECT_EQ(*db->column_names("odd name"), (std::vector<std::string>{"a", "b c"}));
  // An unknown table is an empty list, not an error.
  EXPECT_TRUE(db->column_names("missing")->empty());
}

}  // namespace
}  // namespace vornale
