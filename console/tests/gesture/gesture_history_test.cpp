// The saved record of runs: what a save writes, the end time set once, the interrupted marking at the next
// start, and the history and dismiss commands.
#include "gesture_world.hpp"

namespace vornale::test {
namespace {

GestureRunPtr stored_run(const std::string& id, const std::string& payload) {
  RunPlan p{"手势H", payload, 2, 0, false, "", {}};
  p.devices = {PlanDevice{"m1", "10.0.0.1", "", {PlanRound{}}}, PlanDevice{"m2", "10.0.0.2", "L2", {PlanRound{}}}};
  return gesture_run_make(p, id, 1);
}

TEST(GestureHistory, SavesMarksAndDismisses) {
  auto& w = GestureWorld::get();
  ASSERT_TRUE(w.db);
  auto run = stored_run("grun_hist_1", R"({"steps": [1, 2]})");
  gesture_run_persist(&w.app, run);
  EXPECT_EQ(w.sql_text("SELECT status FROM rpa_gesture_run WHERE id='grun_hist_1'"), "preparing");
  EXPECT_EQ(w.sql_text("SELECT finished_at FROM rpa_gesture_run WHERE id='grun_hist_1'"), "NULL");
  EXPECT_EQ(w.sql_text("SELECT options_json FROM rpa_gesture_run WHERE id='grun_hist_1'"), R"({"steps": [1, 2]})");
  EXPECT_EQ(w.sql_text("SELECT targets_json FROM rpa_gesture_run WHERE id='grun_hist_1'"),
            R"([{"hostIp":"10.0.0.1","label":"m1","machine":"m1"},{"hostIp":"10.0.0.2","label":"L2","machine":"m2"}])");
  EXPECT_EQ(w.sql_text("SELECT error_summary FROM rpa_gesture_run_device WHERE run_id='grun_hist_1'"), "NULL");
  {
    auto lock = run->state.lock();
    (*lock)->phase = "stopped";
    (*lock)->devices[0].phase = "stopped";
    (*lock)->devices[0].round = 2;
    (*lock)->devices[1].phase = "failed";
    (*lock)->devices[1].message = "wm size 解析失败";
  }
  gesture_run_persist(&w.app, run);
  const std::string finished = w.sql_text("SELECT finished_at FROM rpa_gesture_run WHERE id='grun_hist_1'");
  EXPECT_NE(finished, "NULL");
  EXPECT_EQ(w.sql_text("SELECT total_rounds || '/' || total_actions FROM rpa_gesture_run WHERE id='grun_hist_1'"), "2/2");
  w.exec_sql("UPDATE rpa_gesture_run SET finished_at='2000-01-01 00:00:00' WHERE id='grun_hist_1'");
  gesture_run_persist(&w.app, run);
  EXPECT_EQ(w.sql_text("SELECT finished_at FROM rpa_gesture_run WHERE id='grun_hist_1'"), "2000-01-01 00:00:00");

  // A run saved while running, then a restart: interrupted, its unfinished devices too.
  auto live = stored_run("grun_hist_2", "not json");
  {
    auto lock = live->state.lock();
    (*lock)->phase = "running";
    (*lock)->devices[0].phase = "running";
    (*lock)->devices[1].phase = "stopped";
  }
  gesture_run_persist(&w.app, live);
  EXPECT_EQ(w.sql_text("SELECT options_json FROM rpa_gesture_run WHERE id='grun_hist_2'"), R"({"macroName":"手势H"})");
  {
    auto again = main_db_open(w.dir.path());
    ASSERT_TRUE(again.ok()) << again.error();
  }
  const Json history = w.ok("gesture_run_history", {{"limit", 50}});
  Json mine;
  for (const auto& r : history) {
    if (r["id"] == "grun_hist_2") mine = r;
  }
  ASSERT_TRUE(mine.is_object());
  EXPECT_EQ(mine["status"], "interrupted");
  EXPECT_TRUE(mine["finishedAt"].is_string());
  EXPECT_TRUE(mine["stopReason"].is_null());
  EXPECT_EQ(mine["gestureName"], "手势H");
  EXPECT_EQ(mine["devices"].dump(),
            R"([{"errorSummary":null,"fails":0,"hostIp":"10.0.0.1","label":"m1","machine":"m1","rounds":0,"status":"interrupted"},)"
            R"({"errorSummary":null,"fails":0,"hostIp":"10.0.0.2","label":"L2","machine":"m2","rounds":0,"status":"stopped"}])");
  EXPECT_EQ(w.ok("gesture_run_history", {{"limit", 1}}).size(), 1u);
  EXPECT_EQ(w.ok("gesture_run_history", {{"limit", 0}}).size(), 0u);

  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_hist_2"}, {"reason", nullptr}}), "ok null");
  EXPECT_EQ(w.sql_text("SELECT status || '|' || stop_reason FROM rpa_gesture_run WHERE id='grun_hist_2'"),
            "stopped|手动结束（未续跑）");
  EXPECT_EQ(w.sql_text("SELECT group_concat(status) FROM rpa_gesture_run_device WHERE run_id='grun_hist_2'"),
            "stopped,stopped");
  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_hist_2"}}), "error 这条运行已经结束过了");
  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_nobody"}}), "error 这条运行已经结束过了");
}

}  // namespace
}  // namespace vornale::test
