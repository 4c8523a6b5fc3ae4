// The automation store's records reach the page with their keys in the records' own order: the exact reply
// texts, one family at a time. Times are set to fixed values first; ids are taken from the replies.
#include "rpa_fixture.hpp"

namespace vornale {
namespace {

using test::RpaStore;

// The two times lie one second apart, so a reply that swaps the created and updated values does
// not match.
constexpr const char* T1 = "2026-01-02 03:04:05";
constexpr const char* T2 = "2026-01-02 03:04:06";

// Adds the quotes but escapes nothing, so it fits only text without quotes, backslashes or control
// characters. The tests use it for ids and the fixed times; payloads that hold quotes are written
// out escaped.
std::string q(const std::string& text) { return "\"" + text + "\""; }

TEST_F(RpaStore, WorkflowAndVersionRepliesKeepTheirKeyOrder) {
  const std::string id = ok("rpa_workflow_create", {{"name", "wf"},
                                                    {"description", "d"},
                                                    {"varsJson", "[]"},
                                                    {"jitterJson", "{}"},
                                                    {"onStepError", "stop"},
                                                    {"maxRetry", -1},
                                                    {"dslJson", "[1]"}})["id"];
  // Creating a workflow also writes its version 1, with a creation time of its own, so both tables
  // need the fixed time before their replies can be compared as text.
  exec(std::string("UPDATE rpa_workflow SET created_at = '") + T1 + "', updated_at = '" + T2 + "';" +
       "UPDATE rpa_workflow_version SET created_at = '" + T1 + "';");
  // Fields such as varsJson are strings that contain JSON, so the expected text has "[]" in quotes
  // and not a nested array.
  const std::string workflow = R"({"id":)" + q(id) +
                               R"(,"name":"wf","description":"d","varsJson":"[]","jitterJson":"{}","onStepError":"stop",)"
                               R"("maxRetry":-1,"currentVersion":1,"createdAt":)" + q(T1) + R"(,"updatedAt":)" + q(T2) + "}";
  // The raw reply from call is compared, because the order of the keys is what matters here and ok
  // would hand back a parsed value instead of the text.
  EXPECT_EQ(call("rpa_workflow_get", {{"id", id}}), "ok " + workflow);
  // The list must give the same record, byte for byte, as the single get.
  EXPECT_EQ(call("rpa_workflow_list"), "ok [" + workflow + "]");
  // The version's id is not known beforehand, so it is read from a parsed reply first and then
  // built into the expected text.
  const std::string version_id = ok("rpa_workflow_versions", {{"id", id}})[0]["id"];
  // The first piece is a std::string because two bare literals cannot be joined with +. The change
  // note was not sent by the test: create gives version 1 this note itself.
  EXPECT_EQ(call("rpa_workflow_versions", {{"id", id}}),
            std::string("ok [") + R"({"id":)" + q(version_id) + R"(,"workflowId":)" + q(id) +
                R"(,"version":1,"dslJson":"[1]","changeNote":"创建","createdAt":)" + q(T1) + "}]");
}

TEST_F(RpaStore, TaskRepliesKeepTheirKeyOrder) {
  // No workflow has this id. The task is stored all the same, keeps version 3 as sent, and shows
  // an empty workflowName, not null.
  const std::string id = ok("rpa_task_create", {{"name", "t"},
                                                {"workflowId", "wf-gone"},
                                                {"workflowVersion", 3},
                                                {"targetsJson", "[]"},
                                                {"scheduleJson", "{}"},
                                                {"policyJson", "{}"},
                                                {"enabled", true}})["id"];
  exec(std::string("UPDATE rpa_task SET created_at = '") + T1 + "', updated_at = '" + T2 + "'");
  // Fields without a value, such as nextFireAt and disabledReason, keep their place in the record
  // as null and are not left out.
  const std::string task = R"({"id":)" + q(id) +
                           R"(,"name":"t","workflowId":"wf-gone","workflowName":"","workflowVersion":3,"targetsJson":"[]",)"
                           R"("scheduleJson":"{}","policyJson":"{}","enabled":true,"nextFireAt":null,"lastFiredAt":null,)"
                           R"("consecutiveFails":0,"disabledReason":null,"createdAt":)" + q(T1) + R"(,"updatedAt":)" + q(T2) + "}";
  EXPECT_EQ(call("rpa_task_get", {{"id", id}}), "ok " + task);
  EXPECT_EQ(call("rpa_task_list"), "ok [" + task + "]");
}

TEST_F(RpaStore, RunRepliesKeepTheirKeyOrder) {
  // Uses call and not ok because the raw text of this reply is itself checked below, after the ids
  // have been taken from it.
  const std::string start = call("rpa_run_start", {{"workflowId", "wf"},
                                                   {"workflowVersion", 1},
                                                   {"triggerType", "manual"},
                                                   {"machines", {"m1"}}});
  // Stops the test here on an error reply, since the text after the prefix would then not parse as
  // JSON.
  ASSERT_EQ(start.rfind("ok ", 0), 0u) << start;
  const Json started = Json::parse(start.substr(3));
  const std::string run = started["runId"];
  const std::string part = started["machines"][0]["id"];
  // The start reply gives the part's startedAt as null. The detail reply further down has the
  // stored time in the same place.
  EXPECT_EQ(start, std::string("ok ") + R"({"runId":)" + q(run) + R"(,"machines":[{"id":)" + q(part) + R"(,"runId":)" + q(run) +
                       R"(,"machineName":"m1","status":"running","varsJson":null,"errorSummary":null,)"
                       R"("startedAt":null,"finishedAt":null,"durationMs":null}]})");

  // The run and its part each store a start time, so both tables are set.
  exec(std::string("UPDATE rpa_run SET started_at = '") + T1 + "'; UPDATE rpa_run_machine SET started_at = '" + T1 + "'");
  // A run started without a task has a null taskId but an empty taskName. The machineTotal of 1
  // comes from the one machine named at the start.
  const std::string run_record = R"({"id":)" + q(run) +
                                 R"(,"taskId":null,"taskName":"","workflowId":"wf","workflowVersion":1,"triggerType":"manual",)"
                                 R"("status":"running","machineTotal":1,"machineOk":0,"startedAt":)" + q(T1) +
                                 R"(,"finishedAt":null,"durationMs":null})";
  EXPECT_EQ(call("rpa_run_list", {{"limit", 10}}), "ok [" + run_record + "]");
  // The detail nests the same run record as the list, followed by the parts in the key order of
  // the start reply.
  EXPECT_EQ(call("rpa_run_detail", {{"runId", run}}),
            std::string("ok ") + R"({"run":)" + run_record + R"(,"machines":[{"id":)" + q(part) + R"(,"runId":)" + q(run) +
                R"(,"machineName":"m1","status":"running","varsJson":null,"errorSummary":null,"startedAt":)" + q(T1) +
                R"(,"finishedAt":null,"durationMs":null}]})");

  // The inner braces build one log object and the pair around them makes it an array of one. With
  // one pair fewer, logs would be sent as an object.
  EXPECT_EQ(call("rpa_step_log_append",
                 {{"logs", {{{"runMachineId", part}, {"stepId", "s"}, {"seq", 1}, {"type", "tap"}, {"status", "ok"},
                             {"startedAt", T1}, {"matched", 2}}}}}),
            "ok 1");
  // The id can be written as 1 because each test has a fresh database and this is its first step
  // log. Fields that were not sent show their defaults: attempt 1, an empty stepPath, and null for
  // the rest.
  EXPECT_EQ(call("rpa_step_logs", {{"runMachineId", part}}),
            std::string("ok ") + R"([{"id":1,"runMachineId":)" + q(part) +
                R"(,"stepId":"s","stepPath":"","seq":1,"type":"tap","status":"ok","attempt":1,"startedAt":)" + q(T1) +
                R"(,"durationMs":null,"matched":2,"jitterJson":null,"errorCode":null,"errorMessage":null,)"
                R"("screenshotPath":null}])");
}

TEST_F(RpaStore, GestureAssetRepliesKeepTheirKeyOrder) {
  // Only the name and payload are sent, so the source "macro", the empty sourceDevice and the
  // useCount of 0 in the reply are defaults.
  const std::string id = ok("rpa_gesture_create", {{"name", "swipe"}, {"payloadJson", "{\"g\":[]}"}});
  exec(std::string("UPDATE rpa_gesture SET created_at = '") + T1 + "', updated_at = '" + T2 + "'");
  // The payload is JSON inside a JSON string, so its quotes arrive with backslashes. The raw
  // literal keeps those backslashes as they stand.
  EXPECT_EQ(call("rpa_gesture_list"),
            std::string("ok ") + R"([{"id":)" + q(id) +
                R"(,"name":"swipe","source":"macro","payloadJson":"{\"g\":[]}","sourceDevice":"","useCount":0,)"
                R"("lastUsedAt":null,"createdAt":)" + q(T1) + R"(,"updatedAt":)" + q(T2) + "}]");
}

TEST_F(RpaStore, GroupSelectorAndCleanUpRepliesKeepTheirKeyOrder) {
  // The create answers the whole group record, from which the id is picked; the selector upsert
  // below answers the bare id.
  const std::string group = ok("rpa_group_create", {{"name", "A"}, {"machinesJson", "[]"}})["id"];
  exec(std::string("UPDATE rpa_machine_group SET created_at = '") + T1 + "', updated_at = '" + T1 + "'");
  EXPECT_EQ(call("rpa_group_list"), std::string("ok ") + R"([{"id":)" + q(group) + R"(,"name":"A","machinesJson":"[]","createdAt":)" +
                                        q(T1) + R"(,"updatedAt":)" + q(T1) + "}]");

  const std::string selector =
      ok("rpa_selector_memory_upsert",
         {{"appPkg", "p"}, {"kind", "k"}, {"name", "n"}, {"payloadJson", "{}"}, {"source", "s"}});
  // A selector record has no updatedAt, so the creation time is the only one to fix.
  exec(std::string("UPDATE rpa_selector_memory SET created_at = '") + T1 + "'");
  // Before the first hit, hitCount is 0 and lastHitAt is present as null.
  EXPECT_EQ(call("rpa_selector_memory_list", {{"appPkg", "p"}}),
            std::string("ok ") + R"([{"id":)" + q(selector) +
                R"(,"appPkg":"p","kind":"k","name":"n","payloadJson":"{}","source":"s","hitCount":0,"lastHitAt":null,)"
                R"("createdAt":)" + q(T1) + "}]");

  // The three counters are named even when there is nothing to delete. The group and selector
  // stored above are not touched by a count.
  EXPECT_EQ(call("rpa_cleanup"), R"(ok {"runsDeleted":0,"stepLogsDeleted":0,"aiMessagesDeleted":0})");
}

}  // namespace
}  // namespace vornale
