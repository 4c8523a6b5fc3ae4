// Gesture assets, the small stores, clean-up and broken-lock answers through the command rows.
#include "rpa_fixture.hpp"

namespace vornale {
namespace {

using test::RpaStore;

// Joins whole strings, not bytes, so a multi-byte character counts as one unit: repeat("手", 50) is
// 50 characters but 150 bytes of UTF-8. With n at zero or below the result is empty.
std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(RpaStore, GestureNamesAreTrimmedLimitedAndUnique) {
  // The stored name loses the ideographic space, blank and tab around it, which is why the later
  // create with plain "swipe" meets this same row.
  const std::string id = ok("rpa_gesture_create", {{"name", "\u3000 swipe \t"}, {"payloadJson", "{\"g\":[]}"}});
  // Stored times have a resolution of one second. Moving both into the past lets the test tell a
  // kept createdAt from a renewed updatedAt, even when both creates run within the same second.
  exec("UPDATE rpa_gesture SET created_at = '2026-01-01 00:00:00', updated_at = '2026-01-01 00:00:00'");
  // Counts one use before the second create, so that useCount 1 further down shows the row was
  // changed in place and its counter kept.
  ok("rpa_gesture_mark_used", {{"id", id}});
  // A create under a taken name is no error: it answers the old id and replaces the payload and
  // the source device.
  EXPECT_EQ(ok("rpa_gesture_create", {{"name", "swipe"}, {"payloadJson", "[2]"}, {"sourceDevice", "d1"}}), id);
  Json list = ok("rpa_gesture_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "swipe");
  EXPECT_EQ(list[0]["payloadJson"], "[2]");
  EXPECT_EQ(list[0]["sourceDevice"], "d1");
  EXPECT_EQ(list[0]["useCount"], 1);
  EXPECT_EQ(list[0]["createdAt"], "2026-01-01 00:00:00");
  EXPECT_NE(list[0]["updatedAt"], "2026-01-01 00:00:00");

  // The limit counts characters. These 50 take 150 bytes and pass, while 51 one-byte letters on
  // the next line are refused.
  EXPECT_TRUE(ok("rpa_gesture_create", {{"name", repeat("手", 50)}, {"payloadJson", "0"}}).is_string());
  EXPECT_EQ(call("rpa_gesture_create", {{"name", repeat("a", 51)}, {"payloadJson", "0"}}), "error 手势名最多 50 字");
  EXPECT_EQ(call("rpa_gesture_create", {{"name", " \u3000"}, {"payloadJson", "0"}}), "error 手势名不能为空");
  // Name and payload are both unusable here, and the answer is about the payload, so the JSON
  // check runs before the name check. The call above therefore needs a valid payload to reach the
  // name error.
  EXPECT_EQ(call("rpa_gesture_create", {{"name", " "}, {"payloadJson", "{"}}),
            "error 手势资产 不是合法 JSON: EOF while parsing an object at line 1 column 1");

  // The clash with "swipe" is reported although no row has the id "nobody", so it does not depend
  // on finding the row to rename.
  EXPECT_EQ(call("rpa_gesture_rename", {{"id", "nobody"}, {"name", "swipe"}}), "error 已有同名手势");
  // A row does not clash with itself: after trimming, the new name equals the one it already has.
  EXPECT_EQ(ok("rpa_gesture_rename", {{"id", id}, {"name", " swipe "}}), nullptr);
  // The limit of 50 belongs to create; a rename to 60 characters is accepted.
  EXPECT_EQ(ok("rpa_gesture_rename", {{"id", id}, {"name", repeat("b", 60)}}), nullptr);
  // Saved in one second: listed by name.
  exec("UPDATE rpa_gesture SET created_at = '2026-02-02 00:00:00'");
  // With equal creation times the name decides: "b" (byte 0x62) sorts before "手", whose first
  // UTF-8 byte is 0xE6.
  list = ok("rpa_gesture_list");
  EXPECT_EQ(list[0]["name"], repeat("b", 60));
  ok("rpa_gesture_delete", {{"id", id}});
  EXPECT_EQ(ok("rpa_gesture_list").size(), 1u);
}

TEST_F(RpaStore, GroupsSelectorsAliasesAndSettings) {
  const Json g = ok("rpa_group_create", {{"name", "A"}, {"machinesJson", "[]"}});
  EXPECT_EQ(g["machinesJson"], "[]");
  EXPECT_EQ(g["createdAt"], g["updatedAt"]);
  // Unlike a gesture, a group is not replaced by a second create with its name. The database
  // constraint refuses it, and SQLite's own text reaches the caller.
  EXPECT_EQ(call("rpa_group_create", {{"name", "A"}, {"machinesJson", "{}"}}),
            "error UNIQUE constraint failed: rpa_machine_group.name");
  // Names that differ only in case are two groups. The value 1 passes because the machines text
  // has to be valid JSON, not necessarily an array.
  ok("rpa_group_create", {{"name", "a"}, {"machinesJson", "1"}});
  // The parser gives up at the closing bracket, the fourth character of "[1,]". Nothing is stored,
  // so the list below still has two groups.
  EXPECT_EQ(call("rpa_group_create", {{"name", "b"}, {"machinesJson", "[1,]"}}),
            "error machines 不是合法 JSON: trailing comma at line 1 column 4");
  const Json groups = ok("rpa_group_list");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "A");

  // Without appPkg the entry is global. The next call sends an explicit null and must get the same
  // id. A plain unique index would not ensure that, since SQLite treats NULLs in it as distinct.
  const std::string global = ok("rpa_selector_memory_upsert",
                                {{"kind", "k"}, {"name", "n"}, {"payloadJson", "{}"}, {"source", "s1"}});
  EXPECT_EQ(ok("rpa_selector_memory_upsert",
               {{"appPkg", nullptr}, {"kind", "k"}, {"name", "n"}, {"payloadJson", "[]"}, {"source", "s2"}}),
            global);
  // An empty package is a key of its own, separate from the null one.
  const std::string empty_pkg = ok("rpa_selector_memory_upsert",
                                   {{"appPkg", ""}, {"kind", "k"}, {"name", "n"}, {"payloadJson", "1"}, {"source", "s"}});
  EXPECT_NE(empty_pkg, global);
  const std::string in_a = ok("rpa_selector_memory_upsert",
                              {{"appPkg", "A"}, {"kind", "k"}, {"name", "n"}, {"payloadJson", "1"}, {"source", "s"}});
  ok("rpa_selector_memory_upsert", {{"appPkg", "B"}, {"kind", "k"}, {"name", "n"}, {"payloadJson", "1"}, {"source", "s"}});
  // Three hits here against one for the global entry make the two rows easy to tell apart in the
  // list below.
  for (int i = 0; i < 3; ++i) ok("rpa_selector_memory_hit", {{"id", in_a}});
  ok("rpa_selector_memory_hit", {{"id", global}});
  // A hit on an unknown id changes nothing and still answers null, not an error.
  EXPECT_EQ(ok("rpa_selector_memory_hit", {{"id", "nope"}}), nullptr);
  // Of the four stored entries, a list for "A" returns its own and the global one; those of "B"
  // and of the empty package stay out.
  const Json for_a = ok("rpa_selector_memory_list", {{"appPkg", "A"}});
  ASSERT_EQ(for_a.size(), 2u);
  EXPECT_EQ(for_a[0]["id"], in_a);
  EXPECT_EQ(for_a[0]["hitCount"], 3);
  EXPECT_EQ(for_a[1]["payloadJson"], "[]");
  EXPECT_EQ(for_a[1]["source"], "s2");
  // Without a package only the global entry is listed, not the whole table.
  EXPECT_EQ(ok("rpa_selector_memory_list").size(), 1u);

  EXPECT_EQ(ok("rpa_app_alias_list"), Json::array());
  ok("rpa_app_alias_upsert", {{"alias", "WX"}, {"pkg", "p1"}, {"source", "s"}});
  ok("rpa_app_alias_upsert", {{"alias", "WX"}, {"pkg", "p2"}, {"source", "s"}});
  ok("rpa_app_alias_upsert", {{"alias", "wx"}, {"pkg", "p3"}, {"source", "s"}});
  // The second "WX" replaced p1 with p2, while "wx" is a separate alias because case counts. Each
  // entry is an [alias, package] pair, not an object.
  EXPECT_EQ(ok("rpa_app_alias_list"), Json::parse(R"([["WX","p2"],["wx","p3"]])"));

  EXPECT_EQ(ok("rpa_setting_get", {{"key", "k"}}), nullptr);
  ok("rpa_setting_set", {{"key", "k"}, {"valueJson", "{\"b\": 1}"}});
  // The value comes back as the text that was saved, including the blank after the colon; it is
  // not parsed and written out again.
  EXPECT_EQ(ok("rpa_setting_get", {{"key", "k"}}), "{\"b\": 1}");
  EXPECT_EQ(call("rpa_setting_set", {{"key", "ai.config"}, {"valueJson", "{}"}}), "error 模型连接请通过模型设置保存");
  // The value is broken JSON, yet the answer is about the key, so reserved keys are refused before
  // the value is parsed.
  EXPECT_EQ(call("rpa_setting_set", {{"key", "ai.keyBinding"}, {"valueJson", "{"}}), "error 模型连接请通过模型设置保存");
  // Reserved keys are matched with case, so this spelling is an ordinary setting.
  ok("rpa_setting_set", {{"key", "AI.config"}, {"valueJson", "1"}});
  // The "n" could begin null, but the second character does not continue it, hence column 2.
  EXPECT_EQ(call("rpa_setting_set", {{"key", "x"}, {"valueJson", "nope"}}),
            "error value 不是合法 JSON: expected ident at line 1 column 2");
}

TEST_F(RpaStore, CleanupAnswersWhatItDeleted) {
  // 51 runs of one task (the oldest beyond 50 goes), a run 31 days old with a part and two step logs, and AI
  // messages of 15 days and of today.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51) "
       "INSERT INTO rpa_run (id, task_id, workflow_id, workflow_version, trigger_type, status, started_at) "
       "SELECT printf('r%02d', i), 'task', 'w', 1, 't', 'done', datetime('now','localtime', printf('-%d minutes', i)) "
       "FROM n;"
       "INSERT INTO rpa_run (id, workflow_id, workflow_version, trigger_type, status, started_at) "
       "VALUES ('old', 'w', 1, 't', 'running', datetime('now','localtime','-31 days'));"
       "INSERT INTO rpa_run_machine (id, run_id, machine_name, status) VALUES ('rm', 'old', 'm', 'running');"
       "INSERT INTO rpa_step_log (run_machine_id, step_id, seq, type, status) VALUES ('rm','s',1,'t','ok'),"
       "('rm','s',2,'t','ok');"
       "INSERT INTO rpa_ai_message (session_id, role, content, created_at) VALUES "
       "('s','user','x', datetime('now','localtime','-15 days')), ('s','user','y', datetime('now','localtime'));");
  // The two runs are r51, which is 51 minutes old and falls outside the newest 50 of its task, and
  // "old", which goes by age although its status is still running.
  EXPECT_EQ(ok("rpa_cleanup"), Json::parse(R"({"runsDeleted":2,"stepLogsDeleted":2,"aiMessagesDeleted":1})"));
  // A second pass finds nothing left to delete, so repeating the clean-up is harmless.
  EXPECT_EQ(ok("rpa_cleanup"), Json::parse(R"({"runsDeleted":0,"stepLogsDeleted":0,"aiMessagesDeleted":0})"));
  EXPECT_EQ(count("rpa_run"), 50);
  // The part of the old run went with it, though the reply has no counter for parts.
  EXPECT_EQ(count("rpa_run_machine"), 0);
}

TEST_F(RpaStore, ABrokenLockGivesEachFamilyItsTextAndWritesNothing) {
  // From here on commands that need the database lock fail. The fixture's exec and count take that
  // lock too, so this test checks replies only.
  db_->db.mark_broken();
  // The table also fixes which checks come before the lock. An empty machine list, a blank gesture
  // name, a reserved setting key and a blank history scope still get their own errors, and an
  // empty log batch answers 0. The task_history commands report the lock in their own words.
  const struct {
    const char* command;
    Json args;
    const char* answer;
  } cases[] = {
      {"rpa_workflow_list", Json::object(), "error database is locked"},
      {"rpa_workflow_publish_version", {{"id", "x"}, {"dslJson", "0"}, {"changeNote", ""}}, "error database is locked"},
      {"rpa_task_get", {{"id", "x"}}, "error database is locked"},
      {"rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "t"}, {"machines", {"m"}}},
       "error database is locked"},
      {"rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "t"}, {"machines", Json::array()}},
       "error 至少选择一台机器"},
      {"rpa_step_log_append", {{"logs", Json::array()}}, "ok 0"},
      {"rpa_gesture_create", {{"name", " "}, {"payloadJson", "0"}}, "error 手势名不能为空"},
      {"rpa_gesture_create", {{"name", "g"}, {"payloadJson", "0"}}, "error database is locked"},
      {"rpa_group_create", {{"name", "g"}, {"machinesJson", "[]"}}, "error database is locked"},
      {"rpa_setting_set", {{"key", "ai.config"}, {"valueJson", "0"}}, "error 模型连接请通过模型设置保存"},
      {"rpa_cleanup", Json::object(), "error database is locked"},
      {"task_history_save", {{"scope", "s"}, {"tasks", Json::array()}}, "error 任务数据库已锁定"},
      {"task_history_get", {{"scope", " "}, {"id", "x"}}, "error 任务历史范围无效"},
      {"task_history_mark_read", {{"scope", "s"}, {"readAt", 1}}, "error 任务数据库已锁定"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
}

}  // namespace
}  // namespace vornale
