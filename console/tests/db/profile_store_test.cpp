/*
 * Checks opening a profile library (its folders, schema and clean-up of unfinished imports) and
 * moving it to another root. The plain tests call profile_store_open and the path helpers directly
 * on a temporary folder. The ProfileRootMove tests go through a fixture that holds an open library
 * and a main database, and move the library with move_to. After a move they look at two things:
 * the state in memory, and what a next start would find by reading the stored setting over a
 * separate connection. Both must agree, whether the move worked or failed.
 */
#include "db/profile_store.hpp"

#include "db/app_settings.hpp"
#include "db/main_db.hpp"
#include "db/profile_storage_root.hpp"
#include "db/query_text.hpp"
#include "db/temp_folder.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

using test::text_of;

TEST(ProfileStore, OpenCreatesFoldersAndSchema) {
  TempFolder dir;
  auto store = profile_store_open(dir / "lib");
  ASSERT_TRUE(store.ok()) << store.error();
  // dir / "lib" did not exist before, so the opening has to create the parents too.
  for (const char* sub : PROFILE_SUBFOLDERS) EXPECT_TRUE(fs::is_directory(dir / "lib" / sub)) << sub;
  sqlite::Connection& db = store->db;
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(db, "PRAGMA synchronous"), "2");  // FULL: a commit is on disk before it is reported
  EXPECT_EQ(text_of(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM pragma_table_info('real_profile')"), "26");
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('real_profile_usage')"),
            "id,profile_id,device,host_ip,api_port,ok,message,used_at");
  // The inner ORDER BY fixes the order in which the names are joined. The two sqlite_autoindex
  // names are made by SQLite itself for key constraints; the others come from the schema.
  EXPECT_EQ(text_of(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                        "ORDER BY name)"),
            "idx_profile_counts,idx_profile_fp,idx_profile_kind,idx_profile_kind_use,idx_profile_use,"
            "idx_profile_use_id,idx_profile_ver_use,idx_usage_profile,"
            "sqlite_autoindex_real_profile_1,sqlite_autoindex_real_profile_usage_1");
  EXPECT_EQ(profile_local_time_text(db), text_of(db, "SELECT datetime('now','localtime')"));
}

TEST(ProfileStore, OpenFailuresNameTheirStep) {
  TempFolder dir;
  // raws is a file, so raws/v2 cannot be created below it and the error names that subfolder.
  test::write_file(dir / "lib" / "raws", "not a folder");
  auto store = profile_store_open(dir / "lib");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "创建目录 raws/v2 失败:Not a directory");

  fs::create_directories(dir / "bad" / PROFILE_DB_FILE);  // a folder where the database should be
  auto bad = profile_store_open(dir / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unable to open database file");

  // Opening a connection does not create missing folders, which is why the next line does so
  // before the seed is written.
  auto mem = sqlite::Connection::open(dir / "view" / PROFILE_DB_FILE);
  EXPECT_FALSE(mem.ok());  // the folder does not exist yet
  fs::create_directories(dir / "view");
  {
    auto seed = sqlite::Connection::open(dir / "view" / PROFILE_DB_FILE);
    // The view takes the table's name and has a fingerprint column, so the schema step gets as far
    // as an index and fails there. That step puts its own text in front of SQLite's, while the
    // failed open above gives SQLite's text alone.
    ASSERT_TRUE(seed->exec("CREATE VIEW real_profile AS SELECT 1 AS fingerprint").ok());
  }
  auto schema = profile_store_open(dir / "view");
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), "初始化参数库失败:views may not be indexed");
}

// An import killed mid-copy leaves its copy under a temporary name; the next opening removes such copies and
// nothing else.
TEST(ProfileStore, OpenRemovesCopiesLeftByAKilledImport) {
  TempFolder dir;
  const fs::path lib = dir / "lib";
  // Both names have exactly six characters after ".incoming-", and they lie in the two places that
  // are cleaned: raws/v2 itself and a folder below packs/v3.
  const char* leftovers[] = {"raws/v2/.incoming-a1B2c3", "packs/v3/and13/.incoming-Zz9xY0"};
  // Each is a near miss: a suffix of eight characters, a finished raw file, a copy directly in
  // packs/v3 instead of one folder deeper, one under exports, and a finished pack.
  const char* kept[] = {"raws/v2/.incoming-toolong7", "raws/v2/0a1b.bin", "packs/v3/.incoming-abcdef",
                        "exports/.incoming-abcdef", "packs/v3/and13/0a1b.zip"};
  for (const char* f : leftovers) test::write_file(lib / f, "part");
  for (const char* f : kept) test::write_file(lib / f, "whole");
  auto store = profile_store_open(lib);
  ASSERT_TRUE(store.ok()) << store.error();
  for (const char* f : leftovers) EXPECT_FALSE(fs::exists(lib / f)) << f;
  for (const char* f : kept) EXPECT_EQ(test::read_file(lib / f), "whole") << f;
}

// A library folder may be a link to elsewhere: what lies behind it is not the library's, whatever its name.
TEST(ProfileStore, OpenLeavesCopiesBehindLinksAlone) {
  // One case for each folder level on the way to a leftover, since a link at any of them would
  // lead the clean-up outside the library.
  const struct {
    const char* name;
    const char* link;      // the library folder that is a link to `outside`
    const char* leftover;  // below `outside`, where the clean-up would find it through the link
  } cases[] = {
      {"raws a link", "raws", "v2/.incoming-a1B2c3"},
      {"raws/v2 a link", "raws/v2", ".incoming-a1B2c3"},
      {"packs a link", "packs", "v3/and13/.incoming-a1B2c3"},
      {"packs/v3 a link", "packs/v3", "and13/.incoming-a1B2c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path lib = dir / "lib";
    test::write_file(dir / "outside" / c.leftover, "not ours");
    // Only the parent is made, because the link itself must take the last name: for raws/v2 this
    // creates lib/raws and the next line adds v2 as a link.
    fs::create_directories((lib / c.link).parent_path());
    fs::create_directory_symlink(dir / "outside", lib / c.link);
    auto store = profile_store_open(lib);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(test::read_file(dir / "outside" / c.leftover), "not ours");
  }
}

// The copy merges into an existing folder: a file already at the target wins over the source,
// missing subfolders are added, and a missing source is an error.
TEST(ProfileStore, CopyDirKeepsExistingFiles) {
  TempFolder dir;
  test::write_file(dir / "from" / "a.txt", "new a");
  test::write_file(dir / "from" / "sub" / "b.txt", "b");
  test::write_file(dir / "to" / "a.txt", "old a");
  ASSERT_TRUE(copy_dir_recursive(dir / "from", dir / "to").ok());
  EXPECT_EQ(test::read_file(dir / "to" / "a.txt"), "old a");
  EXPECT_EQ(test::read_file(dir / "to" / "sub" / "b.txt"), "b");
  EXPECT_FALSE(copy_dir_recursive(dir / "missing", dir / "to2").ok());
}

// A library with rows at <dir>/old, a main database at <dir>/app, and the means to check both.
class ProfileRootMove : public ::testing::Test {
 protected:
  // Also called by hand from FailureAtEachStepKeepsTheOldLibrary, so it must work again on an
  // emptied folder once library_ and main_db_ are reset.
  void SetUp() override {
    auto store = profile_store_open(dir_ / "old");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->db.exec(insert_profile("p1") + insert_profile("p2")).ok());
    // One file each in packs, raws and exports, with different contents, so a test can tell which
    // folders travel with a move.
    test::write_file(dir_ / "old" / "packs" / "v3" / "12" / "p1.zip", "pack");
    test::write_file(dir_ / "old" / "raws" / "v2" / "p2.json", "raw");
    test::write_file(dir_ / "old" / "exports" / "e.zip", "export");
    library_ = std::make_shared<ProfileLibraryState>(std::move(*store));
    fs::create_directories(dir_ / "app");
    auto main = main_db_open(dir_ / "app");
    ASSERT_TRUE(main.ok());
    main_db_ = *main;
  }

  // Ends in a semicolon so that several can be joined into one exec. Every row has the fingerprint
  // 'fp', so equal fingerprints must be accepted.
  static std::string insert_profile(const std::string& id) {
    return "INSERT INTO real_profile(id, kind, name, source, created_at, updated_at, fingerprint) VALUES ('" + id +
           "', 'v2_param', 'n', 'manual', 't', 't', 'fp');";
  }
  std::string current_root() { return (*library_->store.lock())->root.string(); }
  std::string rows_in_state() { return text_of((*library_->store.lock())->db, "SELECT group_concat(id) FROM (SELECT id FROM real_profile ORDER BY id)"); }
  // Read through a connection of its own, as the next start would.
  std::optional<std::string> setting() {
    auto main = sqlite::Connection::open(dir_ / "app" / MAIN_DB_FILE);
    AliasDb fresh(std::move(*main));
    auto value = read_app_setting(fresh, PROFILE_ROOT_SETTING);
    EXPECT_TRUE(value.ok());
    // No stored root and a failed read both give nullopt, but the failure has already failed the
    // test above.
    return value.ok() ? *value : std::nullopt;
  }
  // What the next start would find: the store at the root the setting names (the old root without one).
  std::string rows_at_next_start() {
    auto s = setting();
    auto store = profile_store_open(s ? fs::path(*s) : dir_ / "old");
    // An opening error is put in angle brackets, so it shows up in the comparison instead of
    // passing for a list of rows. A store without rows reads "<null>", since group_concat over
    // nothing is NULL.
    return store.ok() ? text_of(store->db, "SELECT group_concat(id) FROM (SELECT id FROM real_profile ORDER BY id)")
                      : "<" + store.error() + ">";
  }
  // Runs the real move with a callback that notes each folder it is asked to allow. A test may
  // pass its own copy function to make the database copy fail.
  Result<std::string> move_to(const std::string& root, const ProfileFileCopy& copy = profile_copy_file) {
    return profile_set_storage_root(*library_, *main_db_, root, [&](const fs::path& p) -> Result<void> { allowed_.push_back(p); return {}; },
                                    copy);
  }

  // Declared first and so destroyed last, after library_ and main_db_ have let go of their files
  // in it.
  TempFolder dir_;
  std::shared_ptr<ProfileLibraryState> library_;
  std::shared_ptr<AliasDb> main_db_;
  std::vector<fs::path> allowed_;
};

TEST_F(ProfileRootMove, SameRootOrBlankChangesNothing) {
  // The trailing slash must not make this a different root, and the answer is the current root
  // without the slash.
  auto same = move_to((dir_ / "old").string() + "/");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, (dir_ / "old").string());
  EXPECT_FALSE(setting());
  EXPECT_TRUE(allowed_.empty());

  auto blank = move_to(" \t\u3000");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "存储目录不能为空");

  // A relative root would be stored as typed and found against another working folder at the next start.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. Inside the temporary folder, a wrongly
  // accepted "rel/lib" would be created where the check below looks for it.
  fs::current_path(dir_.path());
  auto relative = move_to(" rel/lib ");
  // Put back before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong folder.
  fs::current_path(cwd);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "存储目录必须是绝对路径");
  EXPECT_FALSE(fs::exists(dir_ / "rel"));
  EXPECT_FALSE(setting());
  EXPECT_EQ(current_root(), (dir_ / "old").string());
}

TEST_F(ProfileRootMove, MoveCarriesDatabaseAndFolders) {
  // A row written just before the move sits in the write-ahead log; it must travel too.
  ASSERT_TRUE((*library_->store.lock())->db.exec(insert_profile("p3")).ok());
  const std::string target = (dir_ / "new").string();
  // A stale log next to the new database must not be taken for its own; the row list below would
  // show the damage.
  test::write_file(dir_ / "new" / "realprofile.sqlite3-wal", "left from a removed database");
  auto moved = move_to("  " + target + " ");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, target);
  EXPECT_EQ(current_root(), target);
  EXPECT_EQ(rows_in_state(), "p1,p2,p3");
  EXPECT_EQ(setting(), target);
  EXPECT_EQ(rows_at_next_start(), "p1,p2,p3");
  // The database is gone from the old root, while the packs are copied and stay there too, as the
  // check further down shows.
  EXPECT_FALSE(fs::exists(dir_ / "old" / PROFILE_DB_FILE));
  EXPECT_EQ(test::read_file(dir_ / "new" / "packs" / "v3" / "12" / "p1.zip"), "pack");
  EXPECT_EQ(test::read_file(dir_ / "new" / "raws" / "v2" / "p2.json"), "raw");
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "snapshots" / "v2"));
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "exports"));
  // The exports folder exists at the new root but its contents are not carried over.
  EXPECT_FALSE(fs::exists(dir_ / "new" / "exports" / "e.zip"));
  EXPECT_TRUE(fs::exists(dir_ / "old" / "packs" / "v3" / "12" / "p1.zip"));
  ASSERT_EQ(allowed_.size(), 1u);
  EXPECT_EQ(allowed_[0], dir_ / "new");
}

TEST_F(ProfileRootMove, ExistingDatabaseAtTheNewRootIsOpenedAndTheOldOneKept) {
  {
    auto other = profile_store_open(dir_ / "other");
    ASSERT_TRUE(other->db.exec(insert_profile("x1")).ok());
  }
  auto moved = move_to((dir_ / "other").string());
  ASSERT_TRUE(moved.ok()) << moved.error();
  // Only x1: the rows of the old library are not merged into the database found there.
  EXPECT_EQ(rows_in_state(), "x1");
  EXPECT_TRUE(fs::exists(dir_ / "old" / PROFILE_DB_FILE));
}

TEST_F(ProfileRootMove, AssetScopeRefusalOnlyWritesALine) {
  testing::internal::CaptureStderr();
  auto moved = profile_set_storage_root(*library_, *main_db_, (dir_ / "new").string(),
                                        [](const fs::path&) -> Result<void> { return fail("not allowed"); });
  // Fetched before the assertion, so that the capture ends even if the move failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "asset protocol scope allow failed: not allowed\n");
  ASSERT_TRUE(moved.ok());
}

// A failure at any step leaves the library working on the old root with every row, now and at the next start.
TEST_F(ProfileRootMove, FailureAtEachStepKeepsTheOldLibrary) {
  const fs::path target = dir_ / "new";
  const struct Case {
    const char* name;
    // Run after SetUp, so it can put an obstacle at the target or break the main database that was
    // just opened.
    std::function<void()> arrange;
    ProfileFileCopy copy;
    std::string error;
  } cases[] = {
      {"root not creatable", [&] { test::write_file(target, "file"); }, profile_copy_file,
       "创建目录失败:Not a directory"},
      {"database copy fails", [] {},
       [](const fs::path&, const fs::path& to) -> Result<void> {
         // Leaves a partial file behind before failing, so the check for a database at the target
         // also covers clean-up after a broken copy.
         test::write_file(to, "half a database");
         return fail("No space left on device");
       },
       "迁移库文件失败:No space left on device"},
      {"new store does not open", [&] { test::write_file(target / "exports", "file"); }, profile_copy_file,
       "创建目录 exports 失败:Not a directory"},
      {"setting cannot be written", [&] { main_db_->db.mark_broken(); }, profile_copy_file, "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are dropped first so that their connections close before the folder is deleted under
    // them.
    library_.reset();
    main_db_.reset();
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    fs::create_directories(dir_.path());
    // The test framework has run SetUp once already; every case needs its own fresh library, so it
    // is run again here.
    SetUp();
    c.arrange();
    auto moved = move_to(target.string(), c.copy);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), c.error);
    EXPECT_EQ(current_root(), (dir_ / "old").string());
    EXPECT_FALSE(fs::exists(target / PROFILE_DB_FILE));
    // The old connection still takes writes, and they are where the next start looks.
    ASSERT_TRUE((*library_->store.lock())->db.exec(insert_profile("after")).ok());
    // "after" sorts before "p1", so the newest row comes first in the list.
    EXPECT_EQ(rows_in_state(), "after,p1,p2");
    // Read over its own connection, so this works even in the case where main_db_ was marked
    // broken.
    EXPECT_FALSE(setting());
    EXPECT_EQ(rows_at_next_start(), "after,p1,p2");
  }
}

// Trailing slashes, doubled slashes and "." make no difference, but a relative path never equals
// an absolute one.
TEST(ProfileStore, SamePathComparesComponents) {
  EXPECT_TRUE(same_path_components("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path_components("/a//b", "/a/./b"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace vornale
