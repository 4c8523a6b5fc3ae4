// Proxy records against a real Secret Service (a private session bus with an unlocked gnome-keyring).
#include "commands/vpc/vpc_credentials.hpp"
#include "commands/vpc/vpc_password_index.hpp"
#include "commands/vpc/vpc_records.hpp"
#include "db/app_settings.hpp"
#include "directory/directory_harness.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/keyring_phase.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace vornale {
namespace {

using test::DirectoryTest;

std::string record(const std::string& id, const std::string& ip, const std::string& port,
                   const std::string& password = "pw", const std::string& group = "null") {
  return R"({"id":")" + id + R"(","ip":")" + ip + R"(","port":")" + port + R"(","username":"u","password":")" +
         password + R"(","groupId":)" + group + "}";
}

std::string stored_password(const std::string& id) {
  auto r = vpc_password_read(id);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() && r->has_value() ? **r : "<none>";
}

class Proxies : public DirectoryTest {
 protected:
  // Every byte of the main database's three files.
  std::string database_files() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) all += test::read_file(dir_ / (std::string(MAIN_DB_FILE) + suffix));
    return all;
  }
};

// A keyring write takes ~150 ms, so commands that touch the store must not hold the window's thread: they run on
// a blocking worker (and answer from there).
TEST(ProxyCommands, KeyringCommandsRunOnAWorker) {
  for (const CommandRow& row : vpc_commands()) {
    const bool touches_store = row.name == "list_vpc" || row.name == "save_vpc" || row.name == "batch_save_vpc";
    EXPECT_EQ(row.on_worker, touches_store) << row.name;
    EXPECT_EQ(row.mode, Mode::SYNC) << row.name;
  }
}

TEST_F(Proxies, PasswordsLiveInTheStoreOnly) {
  const std::string password = "Pässwörd-密码-Ω-7f3a";
  const std::string rec = R"({"id":"r1","ip":"1.2.3.4","port":"1080","username":"user","password":")" + password +
                          R"(","expTime":"2030-01-01","groupId":null,"remarks":"rm","createDate":"x","updateDate":null,"other":1})";
  EXPECT_EQ(call("save_vpc", R"({"record":)" + rec + "}"),
            R"(ok {"id":"r1","ip":"1.2.3.4","port":"1080","username":"user","password":")" + password +
                R"(","expTime":"2030-01-01","groupId":null,"remarks":"rm","createDate":"x","updateDate":null})");
  const Json listed = Json::parse(call("list_vpc").substr(3));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["password"], password);
  EXPECT_TRUE(std::regex_match(listed[0]["createDate"].get<std::string>(), std::regex(R"(\d{4}-.*)")));
  EXPECT_FALSE(listed[0]["updateDate"].is_null());
  EXPECT_EQ(database_files().find(password), std::string::npos);
  {
    auto lock = db_->db.lock();
    EXPECT_EQ(sqlite::query_text(**lock, "SELECT password FROM qz_vpc")->value_or("<null>"), "");
  }
  // A save replaces the entry; the array form reads the same record.
  EXPECT_EQ(call("save_vpc", R"({"record":["r1","1.2.3.4","1080","user","second",null,null,null,null,null]})").rfind("ok ", 0),
            0u);
  EXPECT_EQ(stored_password("r1"), "second");
  EXPECT_EQ(call("save_vpc", R"({"record":{"id":"r1","ip":"1.2.3.4","port":1080,"username":"u","password":"p"}})"),
            "error invalid args `record` for command `save_vpc`: invalid type: integer `1080`, expected a string");
}

TEST_F(Proxies, ListingFiltersGroupsAndOrders) {
  for (const auto& r : {record("a", "1.1.1.1", "1", "pa", R"("g1")"), record("b", "1.1.1.2", "1", "pb", R"("g1")"),
                        record("c", "1.1.1.3", "1", "pc", R"("")"), record("d", "1.1.1.4", "1", "pd")}) {
    ASSERT_EQ(call("save_vpc", R"({"record":)" + r + "}").rfind("ok ", 0), 0u);
  }
  exec("UPDATE qz_vpc SET create_date = '2024-01-01 00:00:00'");
  exec("UPDATE qz_vpc SET create_date = '2025-01-01 00:00:00' WHERE id = 'a'");
  const auto ids = [&](const std::string& body) {
    std::string out;
    for (const auto& r : Json::parse(call("list_vpc", body).substr(3))) out += r["id"].get<std::string>();
    return out;
  };
  EXPECT_EQ(ids("{}"), "adcb");  // newest first, then descending id
  EXPECT_EQ(ids(R"({"groupId":null})"), "adcb");
  EXPECT_EQ(ids(R"({"groupId":"g1"})"), "ab");
  EXPECT_EQ(ids(R"({"groupId":""})"), "c");
  EXPECT_EQ(ids(R"({"groupId":"g1' OR '1'='1"})"), "");

  EXPECT_EQ(call("delete_vpc", R"({"ids":["b"]})"), "ok 1");
  EXPECT_EQ(call("delete_vpc", R"({"ids":["nope"]})"), "ok 0");
  EXPECT_EQ(call("delete_vpc", R"({"ids":["d","d"]})"), "ok 2");
  EXPECT_EQ(call("delete_vpc", R"({"ids":[]})"), "ok 0");
  EXPECT_EQ(ids("{}"), "ac");
  EXPECT_EQ(stored_password("b"), "pb");  // a deleted record keeps its entry

  // Groups.
  EXPECT_EQ(call("save_vpc_group", R"({"id":"g1","name":"  Line A "})"), R"(ok {"id":"g1","name":"Line A","ipCount":null})");
  EXPECT_EQ(call("save_vpc_group", R"({"id":"g1","name":"Line A"})"), R"(ok {"id":"g1","name":"Line A","ipCount":null})");
  EXPECT_EQ(call("save_vpc_group", R"({"id":"g2","name":"Line A"})"), "error 分组名称已存在");
  EXPECT_EQ(call("save_vpc_group", R"({"id":"g2","name":"line a"})").rfind("ok ", 0), 0u);
  EXPECT_EQ(call("save_vpc_group", R"({"id":"g3","name":" \u3000"})"), "error 分组名称不能为空");
  exec("UPDATE qz_vpc_group SET create_date = '2024-01-01 00:00:00' WHERE id = 'g1'");
  EXPECT_EQ(call("list_vpc_groups"), R"(ok [{"id":"g2","name":"line a","ipCount":0},{"id":"g1","name":"Line A","ipCount":1}])");

  ASSERT_EQ(call("save_vpc", R"({"record":)" + record("e", "1.1.1.5", "1", "pe", R"("g1")") + "}").rfind("ok ", 0), 0u);
  EXPECT_EQ(call("delete_vpc_group", R"({"id":"g1"})"), "error 该分组下还有 2 条线路，请先勾选删除分组下的线路");
  EXPECT_EQ(call("delete_vpc", R"({"ids":["a","e"]})"), "ok 2");
  EXPECT_EQ(call("delete_vpc_group", R"({"id":"g1"})"), "ok null");
  EXPECT_EQ(call("delete_vpc_group", R"({"id":"g1"})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_vpc_groups").substr(3)).size(), 1u);
}

TEST_F(Proxies, BatchImportCountsAndIds) {
  EXPECT_EQ(call("batch_save_vpc", R"({"records":[]})"), "ok 0");
  EXPECT_EQ(call("batch_save_vpc", "{\"records\":[" + record("x1", "2.2.2.2", "80", "p1") + "," +
                                       record("x2", "2.2.2.2", "80", "p2") + "]}"),
            "ok 1");
  EXPECT_EQ(call("batch_save_vpc", "{\"records\":[" + record("x3", "2.2.2.2", "80") + "]}"), "ok 0");
  EXPECT_EQ(stored_password("x1"), "p1");
  EXPECT_EQ(stored_password("x2"), "<none>");
  // A deleted record's pair does not count; a blank id gets "vpc-<uuid>"; a kept id keeps its spaces.
  EXPECT_EQ(call("delete_vpc", R"({"ids":["x1"]})"), "ok 1");
  EXPECT_EQ(call("batch_save_vpc", "{\"records\":[" + record("x4", "2.2.2.2", "80", "p4") + "," +
                                       record(" ", "3.3.3.3", "80", "p5") + "," + record(" k ", "4.4.4.4", "80") + "]}"),
            "ok 3");
  const Json live = Json::parse(call("list_vpc").substr(3));
  std::set<std::string> ids;
  std::string generated;
  for (const auto& r : live) {
    ids.insert(r["id"].get<std::string>());
    if (r["ip"] == "3.3.3.3") generated = r["id"];
  }
  EXPECT_TRUE(std::regex_match(generated, std::regex("vpc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << generated;
  EXPECT_EQ(stored_password(generated), "p5");
  EXPECT_TRUE(ids.count(" k ") && ids.count("x4"));
  // An id that names another row: not inserted, yet counted; the other row keeps its password.
  EXPECT_EQ(call("batch_save_vpc", "{\"records\":[" + record("x4", "5.5.5.5", "80", "other") + "]}"), "ok 1");
  EXPECT_EQ(stored_password("x4"), "p4");

  // A failure in the middle leaves no row of the batch and no entry.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON qz_vpc WHEN NEW.ip = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  EXPECT_EQ(call("batch_save_vpc", "{\"records\":[" + record("y1", "6.6.6.6", "80", "py1") + "," +
                                       record("y2", "boom", "80", "py2") + "]}"),
            "error boom refused");
  {
    auto lock = db_->db.lock();
    EXPECT_EQ(sqlite::query_text(**lock, "SELECT COUNT(*) FROM qz_vpc WHERE id LIKE 'y%'")->value_or(""), "0");
  }
  EXPECT_EQ(stored_password("y1"), "<none>");
  EXPECT_EQ(call("batch_save_vpc", R"({"records":[{"id":"z"}]})").rfind("error invalid args `records`", 0), 0u);
}

// The store is written after the rows are committed: until a record's password is there, a listing leaves the
// record out rather than showing it with an empty password the interface would save back.
TEST_F(Proxies, RecordsAwaitingTheirPasswordAreNotListed) {
  ASSERT_EQ(call("save_vpc", R"({"record":)" + record("old", "9.9.9.1", "80", "p-old") + "}").rfind("ok ", 0), 0u);
  const struct {
    const char* command;
    std::string body;
    std::vector<std::string> ids;
  } cases[] = {
      {"batch_save_vpc", "{\"records\":[" + record("w1", "9.9.9.2", "80", "p-w1") + "," + record("w2", "9.9.9.3", "80", "p-w2") + "]}",
       {"w1", "w2"}},
      {"save_vpc", R"({"record":)" + record("w3", "9.9.9.4", "80", "p-w3") + "}", {"w3"}},
  };
  std::vector<std::string> listed_ids{"old"};
  for (const auto& c : cases) {
    std::unique_lock hold_writes(vpc_password_write_mutex());  // keeps the command between commit and store write
    auto answer = std::async(std::launch::async, [&] { return call(c.command, c.body); });
    const std::string committed = "SELECT COUNT(*) FROM qz_vpc WHERE id IN ('" + c.ids.front() + "','" + c.ids.back() + "')";
    for (int i = 0; i < 3000; ++i) {
      auto lock = db_->db.lock();
      if (sqlite::query_text(**lock, committed)->value_or("") == std::to_string(c.ids.size())) break;
      lock.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto listed = [&] {
      auto all = list_vpc(*db_, std::nullopt);
      EXPECT_TRUE(all.ok()) << all.error();
      std::vector<std::string> out;
      for (const auto& r : *all) {
        EXPECT_NE(r["password"], "") << r["id"];
        out.push_back(r["id"]);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(listed(), listed_ids) << c.command;
    hold_writes.unlock();
    EXPECT_EQ(answer.get().rfind("ok ", 0), 0u) << c.command;
    listed_ids.insert(listed_ids.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(listed(), listed_ids) << c.command;
  }
  EXPECT_EQ(stored_password("w2"), "p-w2");
}

TEST_F(Proxies, ClearPasswordUnderEmptyIdIsBackFilledAndMoved) {
  const std::string clear = "klartext-密码-9e1c";
  const std::string clear_b = "second-clear-04d2";
  db_.reset();
  app_.reset();
  std::filesystem::remove(dir_ / MAIN_DB_FILE);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dir_ / (std::string(MAIN_DB_FILE) + suffix));
  {
    auto conn = sqlite::Connection::open(dir_ / MAIN_DB_FILE);
    ASSERT_TRUE(conn.ok());
    auto r = conn->exec(
        "CREATE TABLE qz_vpc (id TEXT PRIMARY KEY, ip TEXT, port TEXT, username TEXT, password TEXT, exp_time TEXT, "
        "group_id TEXT, remarks TEXT, create_date TEXT NOT NULL DEFAULT (datetime('now', 'localtime')), update_date TEXT);"
        "INSERT INTO qz_vpc (id, ip, port, username, password) VALUES ('', '7.7.7.7', '1080', 'u', '" + clear + "');"
        "INSERT INTO qz_vpc (id, ip, port, username, password) VALUES ('old-1', '7.7.7.8', '1080', 'u', '" + clear_b + "');");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::ostringstream err;
  MainDbHooks hooks;
  hooks.adopt_empty_id_credential = [&](const std::string& id) { vpc_adopt_empty_id_password(id, err); };
  open_db(hooks);
  EXPECT_EQ(vpc_move_clear_passwords(*db_, err), 2u);
  EXPECT_EQ(err.str(), "");

  const Json listed = Json::parse(call("list_vpc").substr(3));
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, std::string> by_ip;
  for (const auto& r : listed) by_ip[r["ip"]] = r["id"].get<std::string>() + " " + r["password"].get<std::string>();
  EXPECT_TRUE(std::regex_match(by_ip["7.7.7.7"], std::regex("vpc-[0-9a-f-]{36} " + clear)));
  EXPECT_EQ(by_ip["7.7.7.8"], "old-1 " + clear_b);
  const std::string files = database_files();
  EXPECT_EQ(files.find(clear), std::string::npos);
  EXPECT_EQ(files.find(clear_b), std::string::npos);
}

TEST_F(Proxies, EmptyIdEntryFollowsItsRecord) {
  ASSERT_TRUE(credential_write(VPC_CREDENTIAL_SERVICE, "", "from-the-store").ok());
  std::ostringstream err;
  vpc_adopt_empty_id_password("vpc-new", err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(stored_password("vpc-new"), "from-the-store");
  EXPECT_EQ(stored_password(""), "<none>");
  vpc_adopt_empty_id_password("vpc-other", err);  // no entry: nothing to move
  EXPECT_EQ(stored_password("vpc-other"), "<none>");
}

// Listings read one index entry instead of every record's entry; it must follow every change the console makes and
// stay unused after a change that did not finish.
TEST_F(Proxies, ListingIndexFollowsTheConsolesChanges) {
  const auto passwords = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : Json::parse(call("list_vpc").substr(3))) out[r["id"]] = r["password"];
    return out;
  };
  const auto index_current = [&] {
    auto token = read_app_setting(*db_, VPC_INDEX_TOKEN_SETTING);
    auto index = credential_read(VPC_INDEX_SERVICE, VPC_INDEX_ACCOUNT);
    return token.ok() && token->has_value() && index.ok() && index->has_value() &&
           Json::parse(**index)["token"] == **token;
  };
  ASSERT_EQ(call("save_vpc", R"({"record":)" + record("i1", "10.0.0.1", "80", "p1") + "}").rfind("ok ", 0), 0u);
  EXPECT_FALSE(index_current());
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(passwords(), (Map{{"i1", "p1"}}));  // read entry by entry, and the index written
  EXPECT_TRUE(index_current());

  // Another program's change of an entry is not seen while the index is current: the listing used the index.
  ASSERT_TRUE(credential_write(VPC_CREDENTIAL_SERVICE, "i1", "changed-elsewhere").ok());
  EXPECT_EQ(passwords(), (Map{{"i1", "p1"}}));

  // The console's own changes are folded in.
  ASSERT_TRUE(credential_write(VPC_CREDENTIAL_SERVICE, "i1", "p1").ok());
  ASSERT_EQ(call("save_vpc", R"({"record":)" + record("i1", "10.0.0.1", "80", "p1b") + "}").rfind("ok ", 0), 0u);
  ASSERT_EQ(call("batch_save_vpc", "{\"records\":[" + record("i2", "10.0.0.2", "80", "p2") + "]}"), "ok 1");
  EXPECT_TRUE(index_current());
  EXPECT_EQ(passwords(), (Map{{"i1", "p1b"}, {"i2", "p2"}}));

  // A change cut short (entry written, index not) leaves the index out of use until a listing writes it anew.
  {
    VpcPasswordWrites writes(*db_);
    ASSERT_TRUE(writes.write("i2", "p2-cut-short").ok());
  }
  EXPECT_FALSE(index_current());
  EXPECT_EQ(passwords(), (Map{{"i1", "p1b"}, {"i2", "p2-cut-short"}}));
  EXPECT_TRUE(index_current());

  // An index that is gone, or whose token is not the database's, is not used.
  for (const auto& spoil : {std::function<void()>([] { ASSERT_TRUE(vpc_password_index_drop().ok()); }),
                            std::function<void()>([&] { exec("UPDATE app_settings SET value = 'other' WHERE key = 'vpc.password_index_token'"); })}) {
    ASSERT_TRUE(credential_write(VPC_CREDENTIAL_SERVICE, "i1", "p1c").ok());
    spoil();
    EXPECT_EQ(passwords(), (Map{{"i1", "p1c"}, {"i2", "p2-cut-short"}}));
    EXPECT_TRUE(index_current());
  }

  // Start-up's hand-over of the empty id's entry removes the index before it moves the entry.
  ASSERT_TRUE(credential_write(VPC_CREDENTIAL_SERVICE, "", "from-empty-id").ok());
  std::ostringstream err;
  vpc_adopt_empty_id_password("i1", err);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(index_current());
  EXPECT_EQ(passwords(), (Map{{"i1", "from-empty-id"}, {"i2", "p2-cut-short"}}));
  // No password byte of the index reaches the database files.
  EXPECT_EQ(database_files().find("p2-cut-short"), std::string::npos);
}

// Run with no session bus (see CMakeLists): the store's error, and nothing written.
TEST_F(Proxies, NoBusSaveFailsWithTheStoresTextAndWritesNothing) {
  const std::string secret = "nobus-secret-55aa";
  const std::string save = call("save_vpc", R"({"record":)" + record("n1", "8.8.8.8", "1", secret) + "}");
  EXPECT_EQ(save.rfind(std::string("error ") + CREDENTIAL_ERROR_PREFIX, 0), 0u) << save;
  EXPECT_EQ(save.find(secret), std::string::npos);
  const std::string batch = call("batch_save_vpc", "{\"records\":[" + record("n2", "8.8.8.9", "1", secret) + "]}");
  EXPECT_EQ(batch.rfind(std::string("error ") + CREDENTIAL_ERROR_PREFIX, 0), 0u) << batch;
  {
    auto lock = db_->db.lock();
    EXPECT_EQ(sqlite::query_text(**lock, "SELECT COUNT(*) FROM qz_vpc")->value_or(""), "0");
  }
  EXPECT_EQ(database_files().find(secret), std::string::npos);
  EXPECT_EQ(call("list_vpc"), "ok []");  // no line: the store is not needed
  // A listing that needs the store fails instead of answering a password it could not read.
  exec("INSERT INTO qz_vpc (id, ip, port, username, password) VALUES ('n3', '8.8.8.7', '1', 'u', '')");
  const std::string list = call("list_vpc");
  EXPECT_EQ(list.rfind(std::string("error ") + CREDENTIAL_ERROR_PREFIX, 0), 0u) << list;
  // Start-up's hand-over of the empty id's entry: one line, and start-up goes on.
  std::ostringstream handover;
  vpc_adopt_empty_id_password("vpc-after", handover);
  EXPECT_EQ(handover.str().rfind("[vpc] could not move the password of the proxy record without id to vpc-after: ", 0),
            0u)
      << handover.str();
  const std::string handover_text = handover.str();
  EXPECT_EQ(std::count(handover_text.begin(), handover_text.end(), '\n'), 1);
  // Clear passwords stay where they are; start-up goes on.
  exec("UPDATE qz_vpc SET password = 'still-clear' WHERE id = 'n3'");
  std::ostringstream err;
  EXPECT_EQ(vpc_move_clear_passwords(*db_, err), 0u);
  EXPECT_NE(err.str().find("[vpc] could not move the clear password of proxy record n3: "), std::string::npos);
  EXPECT_EQ(err.str().find("still-clear"), std::string::npos);
  {
    auto lock = db_->db.lock();
    EXPECT_EQ(sqlite::query_text(**lock, "SELECT password FROM qz_vpc")->value_or(""), "still-clear");
  }
}

// Run by keyring_phases.sh (see CMakeLists) over one database: records saved while the keyring is unlocked, the
// same keyring then locked with no unlock prompt possible, then unlocked again.
class ProxiesLockedKeyring : public DirectoryTest {
 protected:
  void SetUp() override {
    if (!test::keyring_phase()) GTEST_SKIP() << "runs under keyring_phases.sh";
    open_db({}, test::keyring_phase_dir());
  }

  // Every column of every proxy row.
  std::string rows() {
    auto lock = db_->db.lock();
    auto all = sqlite::query_text(**lock,
                                  "SELECT group_concat(quote(id) || quote(ip) || quote(port) || quote(username) || "
                                  "quote(password) || quote(exp_time) || quote(group_id) || quote(del_flag) || "
                                  "quote(remarks) || quote(create_date) || quote(update_date), char(10)) "
                                  "FROM (SELECT * FROM qz_vpc ORDER BY id)");
    EXPECT_TRUE(all.ok()) << all.error();
    return all.ok() ? all->value_or("") : "";
  }

  static void keep(const char* name, const std::string& text) {
    std::ofstream(test::keyring_phase_dir() / name, std::ios::binary) << text;
  }
  static std::string kept(const char* name) { return test::read_file(test::keyring_phase_dir() / name); }
};

TEST_F(ProxiesLockedKeyring, ListingAndSavesFailAndChangeNothingUntilUnlocked) {
  using test::KeyringPhase;
  switch (*test::keyring_phase()) {
    case KeyringPhase::SAVED: {
      for (const auto& r : {record("r1", "1.1.1.1", "1", "p1 密码"), record("r2", "1.1.1.2", "1", "p2")}) {
        ASSERT_EQ(call("save_vpc", R"({"record":)" + r + "}").rfind("ok ", 0), 0u);
      }
      ASSERT_EQ(call("batch_save_vpc", "{\"records\":[" + record("r3", "1.1.1.3", "1", "p3") + "]}"), "ok 1");
      // An early build's row, its password still in the column.
      exec("INSERT INTO qz_vpc (id, ip, port, username, password) VALUES ('old', '1.1.1.4', '1', 'u', 'clear-old')");
      const std::string listed = call("list_vpc");
      ASSERT_EQ(listed.rfind("ok ", 0), 0u) << listed;
      ASSERT_NE(listed.find("p1 密码"), std::string::npos);
      keep("listing", listed);
      keep("rows", rows());
      break;
    }
    case KeyringPhase::LOCKED: {
      ASSERT_EQ(rows(), kept("rows"));
      const std::string locked = std::string("error ") + CREDENTIAL_LOCKED_TEXT;
      EXPECT_EQ(call("list_vpc"), locked);
      EXPECT_EQ(call("list_vpc", R"({"groupId":null})"), locked);
      // A new record, a changed one, the early build's row and an import: each fails on its password.
      for (const auto& [command, body] : std::initializer_list<std::pair<const char*, std::string>>{
               {"save_vpc", R"({"record":)" + record("n1", "2.2.2.1", "1", "new") + "}"},
               {"save_vpc", R"({"record":)" + record("r1", "2.2.2.2", "9", "changed") + "}"},
               {"save_vpc", R"({"record":)" + record("old", "2.2.2.3", "9", "") + "}"},
               {"batch_save_vpc", "{\"records\":[" + record("n2", "2.2.2.4", "1", "new") + "]}"}}) {
        const std::string answer = call(command, body);
        SCOPED_TRACE(body);
        EXPECT_EQ(answer.rfind(std::string("error ") + CREDENTIAL_ERROR_PREFIX, 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with(CREDENTIAL_LOCKED_SUFFIX)) << answer;
        EXPECT_EQ(rows(), kept("rows"));
      }
      EXPECT_EQ(call("list_vpc"), locked);
      break;
    }
    case KeyringPhase::UNLOCKED:
      EXPECT_EQ(rows(), kept("rows"));
      EXPECT_EQ(call("list_vpc"), kept("listing"));
      break;
  }
}

}  // namespace
}  // namespace vornale
