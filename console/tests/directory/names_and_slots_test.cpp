/*
 * Sends alias, remark and slot commands as JSON text and compares the text that comes back. An
 * answer is "ok " plus JSON or "error " plus a message, so the tests cut three characters before
 * parsing. Where the commands cannot produce a state, the tests reach past them into the database:
 * to age a row, to plant an unreadable one, or to mark the lock broken. The last test also shows
 * which commands check their arguments before they take the lock.
 */
#include "directory/directory_harness.hpp"

#include <regex>

namespace vornale {
namespace {

using test::DirectoryTest;

class NamesAndSlots : public DirectoryTest {};

// Checks the shape only: digits and separators over the whole text, not whether the date exists.
const std::regex LOCAL_TIME(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

TEST_F(NamesAndSlots, AliasesAreTrimmedStoredAndListedNewestFirst) {
  // The ideographic space counts as white space for trimming, like the plain ones. An error answer
  // would not parse after the cut, so it fails the test here.
  const Json set = Json::parse(call("set_device_alias", R"({"containerId":"  c1 ","name":"\u3000Phone 1 "})").substr(3));
  EXPECT_EQ(set["containerId"], "c1");
  EXPECT_EQ(set["name"], "Phone 1");
  EXPECT_TRUE(std::regex_match(set["updatedAt"].get<std::string>(), LOCAL_TIME));
  const std::string listed = call("list_device_aliases");
  EXPECT_EQ(listed, "ok [" + std::string(R"({"containerId":"c1","name":"Phone 1","updatedAt":")") +
                        set["updatedAt"].get<std::string>() + "\"}]");

  // Stored times have whole seconds, so two aliases set in quick succession could tie. Ageing c1
  // by hand makes c2 strictly newer.
  exec("UPDATE device_aliases SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_EQ(call("set_device_alias", R"({"containerId":"c2","name":"Two"})").rfind("ok ", 0), 0u);
  EXPECT_EQ(Json::parse(call("list_device_aliases").substr(3))[0]["containerId"], "c2");
  // Setting it again replaces the name and the time.
  const Json reset = Json::parse(call("set_device_alias", R"({"containerId":"c1","name":"One"})").substr(3));
  // Comparing with the planted old time proves the update without depending on the clock.
  EXPECT_NE(reset["updatedAt"], "2000-01-01 00:00:00");
  const Json again = Json::parse(call("list_device_aliases").substr(3));
  ASSERT_EQ(again.size(), 2u);
  // c1 and c2 may now carry the same second, so their order is not fixed; the entry is looked up
  // by id instead.
  EXPECT_EQ(again[again[0]["containerId"] == "c1" ? 0 : 1]["name"], "One");

  // With both fields blank the containerId message wins, so that field is checked first.
  EXPECT_EQ(call("set_device_alias", R"({"containerId":" ","name":" "})"), "error containerId is required");
  EXPECT_EQ(call("set_device_alias", R"({"containerId":"c3","name":" "})"), "error name is required");
  // The alias delete uses the id as received: a leading space misses "c1".
  EXPECT_EQ(call("delete_device_alias", R"({"containerId":" c1"})"), "ok null");
  // A blank id is no error here, unlike in the remark delete; it just matches no row.
  EXPECT_EQ(call("delete_device_alias", R"({"containerId":"  "})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_device_aliases").substr(3)).size(), 2u);
  EXPECT_EQ(call("delete_device_alias", R"({"containerId":"c1"})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_device_aliases").substr(3)).size(), 1u);
}

TEST_F(NamesAndSlots, RemarksTrimTheirDeleteId) {
  const Json set = Json::parse(call("set_device_remark", R"({"containerId":" c1","remark":" note "})").substr(3));
  // The time differs from run to run, so the expected object borrows it from the answer.
  EXPECT_EQ(set.dump(), Json({{"containerId", "c1"}, {"remark", "note"}, {"updatedAt", set["updatedAt"]}}).dump());
  // The first 40 characters end just before the updatedAt key, which leaves the changing time out
  // of the comparison.
  EXPECT_EQ(call("list_device_remarks").substr(0, 40), R"(ok [{"containerId":"c1","remark":"note",)");
  EXPECT_EQ(call("set_device_remark", R"({"containerId":"c1","remark":"  "})"), "error remark is required");
  EXPECT_EQ(call("delete_device_remark", R"({"containerId":"  "})"), "error containerId is required");
  // The id is trimmed before the delete, so " c1" does remove the row, where the alias delete
  // would miss it.
  EXPECT_EQ(call("delete_device_remark", R"({"containerId":" c1"})"), "ok null");
  EXPECT_EQ(call("list_device_remarks"), "ok []");
}

TEST_F(NamesAndSlots, SlotStatesAreUpsertedAndClearedByAnEmptyAddress) {
  EXPECT_EQ(call("list_slot_states", R"({"host":"10.0.0.3"})"), "ok []");
  // A call without useIp succeeds but gives the listing nothing to show.
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"10.0.0.3","indexNum":1,"containerName":"c1"})"), "ok null");
  EXPECT_EQ(call("list_slot_states", R"({"host":"10.0.0.3"})"), "ok []");
  // Same host and slot as before: the listing below shows one entry for it, with the new container
  // name c1b.
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"10.0.0.3","indexNum":1,"containerName":"c1b","useIp":"10.0.0.31"})"),
            "ok null");
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"10.0.0.3","indexNum":2,"containerName":"c2","useIp":"10.0.0.32"})"),
            "ok null");
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"10.0.0.4","indexNum":1,"containerName":"x","useIp":"10.0.0.41"})"),
            "ok null");
  EXPECT_EQ(call("list_slot_states", R"({"host":"10.0.0.3"})"),
            R"(ok [{"host":"10.0.0.3","indexNum":1,"containerName":"c1b","useIp":"10.0.0.31"},)"
            R"({"host":"10.0.0.3","indexNum":2,"containerName":"c2","useIp":"10.0.0.32"}])");
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"10.0.0.3","indexNum":2,"containerName":"c2","useIp":null})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_slot_states", R"({"host":"10.0.0.3"})").substr(3)).size(), 1u);
  {
    auto lock = db_->db.lock();
    EXPECT_EQ(sqlite::query_text(**lock, "SELECT COUNT(*) FROM device_slot_state")->value_or(""), "3");
  }
  // 1.0 is a whole number in value but not a JSON integer, so it is refused.
  EXPECT_EQ(call("set_slot_use_ip", R"({"host":"h","indexNum":1.0,"containerName":"c"})").rfind("error invalid args `indexNum`", 0),
            0u);
  // A row the commands never write (a text slot index) cannot be read.
  exec("INSERT INTO device_slot_state (host, index_num, use_ip) VALUES ('bad', 'x', '1.1.1.1')");
  // One unreadable row fails the whole listing instead of being left out. The index in the text
  // counts columns from 0.
  EXPECT_EQ(call("list_slot_states", R"({"host":"bad"})"),
            "error Invalid column type non-integer at index: 1, name: index_num");
}

// The 18 database commands of the box directory when an earlier holder left the lock broken.
TEST_F(NamesAndSlots, BrokenLockTexts) {
  db_->db.mark_broken();
  struct Case {
    const char* command;
    const char* body;
    const char* answer;
  };
  // Blank arguments show the order of the steps. A blank host id, alias id or group name is
  // reported despite the broken lock, so those checks come first; a blank remark id gets the
  // lock's text, so there the lock comes first. An empty batch still needs the lock. Alias and
  // remark commands word the lock error differently from the rest.
  const Case cases[] = {
      {"list_hosts", "{}", "error database is locked"},
      {"upsert_host", R"({"host":{"id":"a","name":"n","ip":"10.0.0.1","port":1}})", "error database is locked"},
      {"upsert_host", R"({"host":{"id":" ","name":"n","ip":"10.0.0.1","port":1}})", "error id is required"},
      {"delete_host", R"({"id":"a"})", "error database is locked"},
      {"list_device_aliases", "{}", "error alias database is locked"},
      {"set_device_alias", R"({"containerId":"c","name":"n"})", "error alias database is locked"},
      {"set_device_alias", R"({"containerId":" ","name":"n"})", "error containerId is required"},
      {"delete_device_alias", R"({"containerId":" "})", "error alias database is locked"},
      {"list_device_remarks", "{}", "error alias database is locked"},
      {"set_device_remark", R"({"containerId":"c","remark":"r"})", "error alias database is locked"},
      {"set_device_remark", R"({"containerId":" ","remark":"r"})", "error alias database is locked"},
      {"delete_device_remark", R"({"containerId":" "})", "error alias database is locked"},
      {"list_slot_states", R"({"host":"h"})", "error database is locked"},
      {"set_slot_use_ip", R"({"host":"h","indexNum":1,"containerName":"c"})", "error database is locked"},
      {"list_vpc", "{}", "error database is locked"},
      {"save_vpc", R"({"record":{"id":"v","ip":"i","port":"1","username":"u","password":"p"}})",
       "error database is locked"},
      {"batch_save_vpc", R"({"records":[]})", "error database is locked"},
      {"delete_vpc", R"({"ids":["v"]})", "error database is locked"},
      {"list_vpc_groups", "{}", "error database is locked"},
      {"save_vpc_group", R"({"id":"g","name":"G"})", "error database is locked"},
      {"save_vpc_group", R"({"id":"g","name":" "})", "error 分组名称不能为空"},
      {"delete_vpc_group", R"({"id":"g"})", "error database is locked"},
  };
  for (const Case& c : cases) {
    // Several rows share a command, so the trace names the body too.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(call(c.command, c.body), c.answer);
  }
}

}  // namespace
}  // namespace vornale
