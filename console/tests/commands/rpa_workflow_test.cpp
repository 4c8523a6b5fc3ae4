// Workflows, tasks, runs and the circuit breaker through the command rows on a real main database.
#include "rpa_fixture.hpp"

namespace vornale {
namespace {

using test::RpaStore;

// Arguments for a valid create. The DSL text is passed on unchanged, so workflow_args("") makes a
// request in which only the DSL is wrong.
Json workflow_args(const std::string& dsl = "[]") {
  return {{"name", "wf"},         {"description", ""}, {"varsJson", "[]"}, {"jitterJson", "{}"},
          {"onStepError", "stop"}, {"maxRetry", -1},    {"dslJson", dsl}};
}

// Covers what the tests vary: the workflow, the version and the policy, which is JSON text and not
// an object. The task starts enabled, as the circuit breaker cases need.
Json task_args(const std::string& workflow_id, std::int64_t version, const std::string& policy) {
  return {{"name", "t"},         {"workflowId", workflow_id}, {"workflowVersion", version}, {"targetsJson", "[]"},
          {"scheduleJson", "{}"}, {"policyJson", policy},      {"enabled", true}};
}

TEST_F(RpaStore, PublishingNumbersVersionsAndKeepsTheNewestTwentyPlusThoseTasksName) {
  // The create already stores version 1 with this DSL, so the first publish below answers 2.
  const Json wf = ok("rpa_workflow_create", workflow_args("[1]"));
  const std::string id = wf["id"];
  EXPECT_EQ(wf["currentVersion"], 1);
  EXPECT_EQ(wf["maxRetry"], -1);
  const Json first = ok("rpa_workflow_versions", {{"id", id}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["changeNote"], "创建");
  EXPECT_EQ(first[0]["dslJson"], "[1]");

  // Twenty publishes on top of version 1 make 21 versions, one more than is kept, so version 1 has
  // to go.
  for (int n = 2; n <= 21; ++n) {
    EXPECT_EQ(ok("rpa_workflow_publish_version", {{"id", id}, {"dslJson", "[]"}, {"changeNote", "n"}}), n);
  }
  Json versions = ok("rpa_workflow_versions", {{"id", id}});
  ASSERT_EQ(versions.size(), 20u);
  // Versions are listed newest first: 21 at the front and 2 at the back.
  EXPECT_EQ(versions.front()["version"], 21);
  EXPECT_EQ(versions.back()["version"], 2);

  // A task naming version 2 keeps it through the next publish.
  ok("rpa_task_create", task_args(id, 2, "{}"));
  // The newest twenty are now 3 to 22. Version 2 would drop out but is named by the task, which
  // gives 21 rows.
  EXPECT_EQ(ok("rpa_workflow_publish_version", {{"id", id}, {"dslJson", " [22] "}, {"changeNote", ""}}), 22);
  versions = ok("rpa_workflow_versions", {{"id", id}});
  ASSERT_EQ(versions.size(), 21u);
  EXPECT_EQ(versions.back()["version"], 2);
  // Version 3 comes just before the kept version 2, so the window of twenty was not shortened to
  // make room for it.
  EXPECT_EQ(versions[versions.size() - 2]["version"], 3);
  // The DSL is checked as JSON but stored as sent, with the blanks around it.
  EXPECT_EQ(ok("rpa_workflow_get_dsl", {{"id", id}}), " [22] ");

  // A publish that fails midway (the move of current_version) leaves nothing behind; the next one succeeds.
  exec("CREATE TEMP TRIGGER refuse_move BEFORE UPDATE OF current_version ON rpa_workflow "
       "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
  // The trigger is temporary and so belongs to one connection. It takes effect here because exec
  // and the commands share the same database object.
  EXPECT_EQ(call("rpa_workflow_publish_version", {{"id", id}, {"dslJson", "[]"}, {"changeNote", ""}}),
            "error forced failure");
  // Still 21 rows: the version written before the refused update was rolled back with it.
  EXPECT_EQ(ok("rpa_workflow_versions", {{"id", id}}).size(), 21u);
  exec("DROP TRIGGER refuse_move");
  // The failed publish used up no number, so the next one after 22 is 23.
  EXPECT_EQ(ok("rpa_workflow_publish_version", {{"id", id}, {"dslJson", "[]"}, {"changeNote", ""}}), 23);
}

TEST_F(RpaStore, DeletedWorkflowsLeaveTheListButKeepTheirVersions) {
  const std::string id = ok("rpa_workflow_create", workflow_args())["id"];
  // Saving overwrites the DSL of the current version and adds none, unlike publishing, so the
  // count below stays at 1.
  ok("rpa_workflow_save_dsl", {{"id", id}, {"dslJson", "null"}});
  EXPECT_EQ(ok("rpa_workflow_versions", {{"id", id}}).size(), 1u);
  EXPECT_EQ(ok("rpa_workflow_get_dsl", {{"id", id}}), "null");
  ok("rpa_workflow_delete", {{"id", id}});
  EXPECT_EQ(ok("rpa_workflow_list"), Json::array());
  // A deleted workflow reads as null here, not as an error.
  EXPECT_EQ(ok("rpa_workflow_get", {{"id", id}}), nullptr);
  // Deleting only hides the workflow. Its row and versions stay, so a publish by id still works
  // and takes the next number.
  EXPECT_EQ(ok("rpa_workflow_publish_version", {{"id", id}, {"dslJson", "0"}, {"changeNote", ""}}), 2);
  EXPECT_EQ(ok("rpa_workflow_get_dsl", {{"id", id}}), "0");
  // An id that was never stored is refused, which sets it apart from a deleted one.
  EXPECT_EQ(call("rpa_workflow_publish_version", {{"id", "nope"}, {"dslJson", "0"}, {"changeNote", ""}}),
            "error 工作流不存在");
  EXPECT_EQ(call("rpa_workflow_get_dsl", {{"id", "nope"}}), "error 工作流或版本不存在");
  // The parser meets the end of the text before reading a character, hence column 0.
  EXPECT_EQ(call("rpa_workflow_create", workflow_args("")),
            "error dsl 不是合法 JSON: EOF while parsing a value at line 1 column 0");
  // The one row is the deleted workflow; the refused create added none.
  EXPECT_EQ(count("rpa_workflow"), 1);
}

TEST_F(RpaStore, CircuitBreakerFollowsThePolicyThreshold) {
  const std::string wf = ok("rpa_workflow_create", workflow_args())["id"];
  // The last member is the counter after the final status. "partial" counts as a failure, while
  // "success" and the unknown "FAILED" reset it: failed, failed, FAILED, failed gives 1, 2, 0, 1.
  // A threshold that is missing, zero, negative, fractional or a string switches the breaker off,
  // but failures are still counted.
  const struct {
    std::string policy;
    std::vector<std::string> statuses;
    bool enabled;
    int fails;
  } cases[] = {
      {R"({"circuitBreaker":{"consecutiveFails":3}})", {"failed", "partial", "failed"}, false, 3},
      {R"({"circuitBreaker":{"consecutiveFails":3}})", {"failed", "success", "failed", "failed"}, true, 2},
      {R"({"circuitBreaker":{"consecutiveFails":1}})", {"failed"}, false, 1},
      {R"({"circuitBreaker":{"consecutiveFails":3}})", {"failed", "failed", "FAILED", "failed"}, true, 1},
      {"{}", {"failed", "failed", "failed"}, true, 3},
      {R"({"circuitBreaker":{"consecutiveFails":0}})", {"failed", "failed"}, true, 2},
      {R"({"circuitBreaker":{"consecutiveFails":-1}})", {"failed", "failed"}, true, 2},
      {R"({"circuitBreaker":{"consecutiveFails":2.5}})", {"failed", "failed", "failed"}, true, 3},
      {R"({"circuitBreaker":{"consecutiveFails":"3"}})", {"failed", "failed", "failed"}, true, 3},
  };
  for (const auto& c : cases) {
    // Each case gets its own task, so counters and disabled states do not carry over from one case
    // to the next.
    const std::string task = ok("rpa_task_create", task_args(wf, 1, c.policy))["id"];
    for (const auto& status : c.statuses) {
      // The taskId links the run to the task; through it, finishing the run reaches the task's
      // counter.
      const std::string run = ok("rpa_run_start", {{"taskId", task},
                                                   {"workflowId", wf},
                                                   {"workflowVersion", 1},
                                                   {"triggerType", "manual"},
                                                   {"machines", {"m"}}})["runId"];
      // Every finish sends machineOk 0, even with "success", so it is the status text that resets
      // or raises the counter.
      EXPECT_EQ(ok("rpa_run_finish", {{"runId", run}, {"status", status}, {"machineOk", 0}, {"durationMs", 5}}),
                nullptr);
    }
    const Json t = ok("rpa_task_get", {{"id", task}});
    EXPECT_EQ(t["enabled"], c.enabled) << c.policy;
    EXPECT_EQ(t["consecutiveFails"], c.fails) << c.policy;
    // Both branches are made Json because the conditional needs one common type. A task the
    // breaker did not trip has a null reason.
    EXPECT_EQ(t["disabledReason"], c.enabled ? Json(nullptr) : Json("连续失败熔断")) << c.policy;
  }

  // A task disabled by hand keeps its reason while failures go on counting.
  const std::string task = ok("rpa_task_create", task_args(wf, 1, R"({"circuitBreaker":{"consecutiveFails":1}})"))["id"];
  // With a threshold of 1, the next failure would trip the breaker and write its own reason if the
  // task were still enabled.
  ok("rpa_task_set_enabled", {{"id", task}, {"enabled", false}, {"disabledReason", "by hand"}});
  // A disabled task does not stop a run from being started in its name.
  const std::string run = ok("rpa_run_start", {{"taskId", task}, {"workflowId", wf}, {"workflowVersion", 1},
                                               {"triggerType", "t"}, {"machines", {"m"}}})["runId"];
  ok("rpa_run_finish", {{"runId", run}, {"status", "failed"}, {"machineOk", 0}, {"durationMs", 1}});
  const Json t = ok("rpa_task_get", {{"id", task}});
  EXPECT_EQ(t["disabledReason"], "by hand");
  EXPECT_EQ(t["consecutiveFails"], 1);
  // Enabling the task again sets its counter back to 0 and stores the empty reason as given, not
  // as null.
  ok("rpa_task_set_enabled", {{"id", task}, {"enabled", true}, {"disabledReason", ""}});
  const Json again = ok("rpa_task_get", {{"id", task}});
  EXPECT_EQ(again["disabledReason"], "");
  EXPECT_EQ(again["consecutiveFails"], 0);
  EXPECT_EQ(again["workflowName"], "wf");
}

TEST_F(RpaStore, RunsKeepTheirPartsAndStepLogsInOrder) {
  // The machines are named out of alphabetical order so that request order and name order can be
  // told apart.
  const Json started = ok("rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "manual"},
                                            {"machines", {"b", "a"}}});
  ASSERT_EQ(started["machines"].size(), 2u);
  // The start reply keeps the order of the request, while the detail below sorts the parts by
  // machine name.
  EXPECT_EQ(started["machines"][0]["machineName"], "b");
  EXPECT_EQ(started["machines"][0]["startedAt"], nullptr);
  const std::string run = started["runId"];
  const Json detail = ok("rpa_run_detail", {{"runId", run}});
  EXPECT_EQ(detail["machines"][0]["machineName"], "a");
  EXPECT_TRUE(detail["machines"][0]["startedAt"].is_string());
  EXPECT_EQ(detail["run"]["taskId"], nullptr);
  EXPECT_EQ(detail["run"]["taskName"], "");
  EXPECT_EQ(detail["run"]["machineTotal"], 2);

  // This is machine "b": index 0 in the start reply but index 1 in the detail, which is why the
  // check below reads machines[1].
  const std::string part = started["machines"][0]["id"];
  ok("rpa_run_machine_finish", {{"runMachineId", part}, {"status", "ok"}, {"errorSummary", ""}, {"durationMs", 3}});
  // An empty error summary is stored as such and does not turn into null.
  EXPECT_EQ(ok("rpa_run_detail", {{"runId", run}})["machines"][1]["errorSummary"], "");

  // Each entry carries a jitterJson that is not JSON and a field the command does not know;
  // neither gets the entry refused.
  auto log = [&](int seq, int attempt) {
    return Json{{"runMachineId", part}, {"stepId", "s"}, {"seq", seq}, {"type", "tap"}, {"status", "ok"},
                {"attempt", attempt}, {"jitterJson", "not json"}, {"extra", 1}};
  };
  EXPECT_EQ(ok("rpa_step_log_append", {{"logs", {log(2, 1), log(1, 2), log(1, 1)}}}), 3);
  Json bad = log(3, 1);
  bad.erase("seq");
  // One entry without seq refuses the whole batch, so the good entry with seq 4 is not stored and
  // the part keeps three logs.
  const std::string refused = call("rpa_step_log_append", {{"logs", {log(4, 1), bad}}});
  EXPECT_EQ(refused, "error invalid args `logs` for command `rpa_step_log_append`: missing field `seq`");
  const Json logs = ok("rpa_step_logs", {{"runMachineId", part}});
  ASSERT_EQ(logs.size(), 3u);
  // Logs are read back by seq and then attempt: sent as (2,1), (1,2), (1,1), they return as (1,1),
  // (1,2), (2,1).
  EXPECT_EQ((std::vector<int>{logs[0]["seq"], logs[0]["attempt"], logs[1]["seq"], logs[1]["attempt"], logs[2]["seq"]}),
            (std::vector<int>{1, 1, 1, 2, 2}));
  EXPECT_EQ(logs[0]["jitterJson"], "not json");
  EXPECT_EQ(logs[0]["stepPath"], "");

  // A machine named twice stores nothing at all.
  const std::string dup = call("rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "t"},
                                                 {"machines", {"x", "x"}}});
  // The constraint fails on the second part, so the run and its first part must be undone as well.
  // The counts below are those of the first run alone: one run with two parts.
  EXPECT_EQ(dup, "error UNIQUE constraint failed: rpa_run_machine.run_id, rpa_run_machine.machine_name");
  EXPECT_EQ(count("rpa_run"), 1);
  EXPECT_EQ(count("rpa_run_machine"), 2);
  EXPECT_EQ(call("rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "t"},
                                   {"machines", Json::array()}}),
            "error 至少选择一台机器");

  // Together with the first run this makes four, since the two refused starts left nothing behind.
  for (int i = 0; i < 3; ++i) ok("rpa_run_start", {{"workflowId", "w"}, {"workflowVersion", 1}, {"triggerType", "t"},
                                                   {"machines", {"m"}}});
  // A limit of 0 is raised to 1, so it means neither an empty list nor an unlimited one.
  EXPECT_EQ(ok("rpa_run_list", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("rpa_run_list", {{"limit", 1000}}).size(), 4u);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
       "INSERT INTO rpa_run (id, workflow_id, workflow_version, trigger_type, status) "
       "SELECT 'seed-' || i, 'w', 1, 't', 'done' FROM n");
  // There are now 4 + 205 = 209 runs, and the limit of 1000 is cut to 200.
  EXPECT_EQ(ok("rpa_run_list", {{"limit", 1000}}).size(), 200u);
  // An unknown run is an error, unlike an unknown selector hit or a deleted workflow, which answer
  // null.
  EXPECT_EQ(call("rpa_run_detail", {{"runId", "nope"}}), "error 运行记录不存在");
}

}  // namespace
}  // namespace vornale
