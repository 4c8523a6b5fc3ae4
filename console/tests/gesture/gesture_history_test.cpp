// The saved record of runs: what a save writes, the end time set once, the interrupted marking at the next
// start, and the history and dismiss commands.
#include "gesture_world.hpp"

#include <sqlite3.h>

namespace vornale::test {
namespace {

// Builds runs in memory, saves them through gesture_run_persist and reads the rows back with plain
// SQL or the history command. A test edits a run's state under its lock, lets the lock go and
// saves again, so each check compares one known state with what the database kept. The first test
// works in the shared GestureWorld and opens the database a second time to stand for a restart.
// The second has its own folder, app and database, so the commits it counts come from its own
// saves alone.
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
  // The payload is valid JSON, so it is stored as it came, spaces included.
  EXPECT_EQ(w.sql_text("SELECT options_json FROM rpa_gesture_run WHERE id='grun_hist_1'"), R"({"steps": [1, 2]})");
  // An empty label falls back to the machine name: m1 has none and is stored as "m1", while m2
  // keeps "L2".
  EXPECT_EQ(w.sql_text("SELECT targets_json FROM rpa_gesture_run WHERE id='grun_hist_1'"),
            R"([{"hostIp":"10.0.0.1","label":"m1","machine":"m1"},{"hostIp":"10.0.0.2","label":"L2","machine":"m2"}])");
  EXPECT_EQ(w.sql_text("SELECT error_summary FROM rpa_gesture_run_device WHERE run_id='grun_hist_1'"), "NULL");
  {
    // The block ends the lock before the next save, which has to read this same state.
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
  // Device m1 ran 2 rounds and m2 none, so the total is 2 + 0. The planned rounds hold no
  // gestures, yet total_actions is 2 as well.
  EXPECT_EQ(w.sql_text("SELECT total_rounds || '/' || total_actions FROM rpa_gesture_run WHERE id='grun_hist_1'"), "2/2");
  // Two saves in the same second would store equal times and hide an overwrite, so an old time is
  // planted that a fresh stamp could not equal.
  w.exec_sql("UPDATE rpa_gesture_run SET finished_at='2000-01-01 00:00:00' WHERE id='grun_hist_1'");
  gesture_run_persist(&w.app, run);
  EXPECT_EQ(w.sql_text("SELECT finished_at FROM rpa_gesture_run WHERE id='grun_hist_1'"), "2000-01-01 00:00:00");

  // A run saved while running, then a restart: interrupted, its unfinished devices too.
  auto live = stored_run("grun_hist_2", "not json");
  {
    // One device is left running and one has already stopped, so the restart has something to mark
    // and something to leave alone.
    auto lock = live->state.lock();
    (*lock)->phase = "running";
    (*lock)->devices[0].phase = "running";
    (*lock)->devices[1].phase = "stopped";
  }
  gesture_run_persist(&w.app, live);
  // A payload that is not JSON is replaced by an object holding the macro name, so the column can
  // still be parsed.
  EXPECT_EQ(w.sql_text("SELECT options_json FROM rpa_gesture_run WHERE id='grun_hist_2'"), R"({"macroName":"手势H"})");
  {
    // Opening the database of the same folder again does the marking of a new start. The handle
    // closes with the block; the checks below go through the world's own.
    auto again = main_db_open(w.dir.path());
    ASSERT_TRUE(again.ok()) << again.error();
  }
  const Json history = w.ok("gesture_run_history", {{"limit", 50}});
  // The shared database can hold other runs, so the row is picked by id. If it is missing, mine
  // stays null and the is_object assertion stops the test.
  Json mine;
  for (const auto& r : history) {
    if (r["id"] == "grun_hist_2") mine = r;
  }
  ASSERT_TRUE(mine.is_object());
  EXPECT_EQ(mine["status"], "interrupted");
  // The marking sets an end time even though the run never reached an end of its own, and leaves
  // the stop reason null.
  EXPECT_TRUE(mine["finishedAt"].is_string());
  EXPECT_TRUE(mine["stopReason"].is_null());
  EXPECT_EQ(mine["gestureName"], "手势H");
  EXPECT_EQ(mine["devices"].dump(),
            R"([{"errorSummary":null,"fails":0,"hostIp":"10.0.0.1","label":"m1","machine":"m1","rounds":0,"status":"interrupted"},)"
            R"({"errorSummary":null,"fails":0,"hostIp":"10.0.0.2","label":"L2","machine":"m2","rounds":0,"status":"stopped"}])");
  EXPECT_EQ(w.ok("gesture_run_history", {{"limit", 1}}).size(), 1u);
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(w.ok("gesture_run_history", {{"limit", 0}}).size(), 0u);

  // With a null reason the dismissal stores its own default text as stop_reason, and it turns the
  // interrupted device to stopped too.
  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_hist_2"}, {"reason", nullptr}}), "ok null");
  EXPECT_EQ(w.sql_text("SELECT status || '|' || stop_reason FROM rpa_gesture_run WHERE id='grun_hist_2'"),
            "stopped|手动结束（未续跑）");
  EXPECT_EQ(w.sql_text("SELECT group_concat(status) FROM rpa_gesture_run_device WHERE run_id='grun_hist_2'"),
            "stopped,stopped");
  // A run dismissed before and an id that was never stored get the same error, so a caller cannot
  // tell them apart.
  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_hist_2"}}), "error 这条运行已经结束过了");
  EXPECT_EQ(w.call("gesture_run_dismiss", {{"runId", "grun_nobody"}}), "error 这条运行已经结束过了");
}

// Commits made on the main database, and whether the next ones are refused (SQLite then rolls them back).
struct CommitWatch {
  int commits = 0;
  bool refuse = false;
};

TEST(GestureHistory, EachSaveIsOneTransactionAndAnEndedRunIsWrittenOnce) {
  TempFolder dir;
  FakeApp app(dir.path());
  auto opened = main_db_open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto db = *opened;
  // gesture_run_persist is handed only the app, so the database must be registered there before
  // the first save.
  app.states().manage(db);
  // Errors and empty results come back as text, so a bad query shows up as a failed comparison
  // with its cause.
  auto sql = [&](const std::string& query) {
    auto lock = db->db.lock();
    auto st = (*lock)->prepare(query);
    if (!st) return "ERROR " + st.error();
    auto row = st->step();
    return row && *row ? st->text(0) : std::string("NO ROW");
  };
  // ASSERT_TRUE returns from this lambda alone; the test goes on after a failed batch.
  auto exec = [&](const std::string& batch) {
    auto lock = db->db.lock();
    auto r = (*lock)->exec(batch);
    ASSERT_TRUE(r.ok()) << r.error();
  };
  CommitWatch watch;
  {
    auto lock = db->db.lock();
    // SQLite calls the hook just before each commit, and a nonzero return turns that commit into a
    // rollback. The unary plus makes the lambda a plain function pointer, so the counter travels
    // as the void pointer.
    sqlite3_commit_hook(
        (*lock)->handle(),
        +[](void* w) {
          auto* watch = static_cast<CommitWatch*>(w);
          ++watch->commits;
          return watch->refuse ? 1 : 0;
        },
        &watch);
  }
  RunPlan p{"手势T", "", 2, 0, false, "", {}};
  for (const char* m : {"m1", "m2", "m3"}) p.devices.push_back(PlanDevice{m, "10.0.0.1", "", {PlanRound{}}});
  auto run = gesture_run_make(p, "grun_tx", 1);
  auto change = [&](const std::function<void(GestureRunState&)>& edit) { edit(**run->state.lock()); };
  // The inner ORDER BY fixes the order in which group_concat sees the rows, so the text reads m1,
  // m2, m3.
  const std::string rounds_sql = "SELECT group_concat(rounds, ',') FROM (SELECT rounds FROM rpa_gesture_run_device "
                                 "WHERE run_id = 'grun_tx' ORDER BY id)";

  gesture_run_persist(&app, run);
  // One run row and three device rows go in with a single commit.
  EXPECT_EQ(watch.commits, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM rpa_gesture_run_device WHERE run_id = 'grun_tx'"), "3");

  // The cases build on each other. Round 1 is refused for m2 only, giving 1,0,1. Round 2 fails at
  // the run row, so no device moves. Round 3 fails at m3 with ROLLBACK, which also undoes what the
  // save had already written, so 1,0,1 stays.
  const struct {
    const char* name;
    const char* trigger;  // what refuses part of the next save
    const char* rounds;   // the devices' rounds stored afterwards
  } failures[] = {
      {"a device row that fails is left out",
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON rpa_gesture_run_device WHEN NEW.device_name = 'm2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "1,0,1"},
      {"a run row that fails writes no device row",
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON rpa_gesture_run BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "1,0,1"},
      {"a failure that ends the transaction leaves nothing of the save",
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON rpa_gesture_run_device WHEN NEW.device_name = 'm3' "
       "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
       "1,0,1"},
  };
  std::uint32_t round = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    ++round;
    change([&](GestureRunState& s) {
      // Each case uses a new number, so a stored value tells which save wrote it.
      for (auto& d : s.devices) d.round = round;
    });
    exec(f.trigger);
    gesture_run_persist(&app, run);
    // The next case creates a trigger of the same name, so this one has to go first.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(sql(rounds_sql), f.rounds);
  }
  // With nothing refused, the save brings all the rows up to the state in memory, m2's missed
  // rounds included.
  gesture_run_persist(&app, run);
  EXPECT_EQ(sql(rounds_sql), "3,3,3");

  // Ended: written once, then not again while nothing changes; a change is written.
  change([](GestureRunState& s) {
    s.phase = "stopped";
    for (auto& d : s.devices) d.phase = "stopped";
  });
  gesture_run_persist(&app, run);
  const int after_end = watch.commits;
  EXPECT_EQ(sql("SELECT status FROM rpa_gesture_run WHERE id = 'grun_tx'"), "stopped");
  gesture_run_persist(&app, run);
  gesture_run_persist(&app, run);
  EXPECT_EQ(watch.commits, after_end);
  change([](GestureRunState& s) { s.devices[1].message = "连接断开"; });
  gesture_run_persist(&app, run);
  EXPECT_EQ(watch.commits, after_end + 1);
  EXPECT_EQ(sql("SELECT error_summary FROM rpa_gesture_run_device WHERE device_name = 'm2'"), "连接断开");

  // A refused commit keeps nothing of the save, and the next pass writes the same state again.
  change([](GestureRunState& s) { s.devices[0].fails = 5; });
  // The refused save must not count as written. If it did, the unchanged ended run would be
  // skipped next time and the 5 would never be stored.
  watch.refuse = true;
  gesture_run_persist(&app, run);
  watch.refuse = false;
  EXPECT_EQ(sql("SELECT fails FROM rpa_gesture_run_device WHERE device_name = 'm1'"), "0");
  gesture_run_persist(&app, run);
  EXPECT_EQ(sql("SELECT fails FROM rpa_gesture_run_device WHERE device_name = 'm1'"), "5");
  {
    auto lock = db->db.lock();
    // The hook points at watch, which is declared after the database and so destroyed before it;
    // it is removed while both still exist.
    sqlite3_commit_hook((*lock)->handle(), nullptr, nullptr);
  }
}

}  // namespace
}  // namespace vornale::test
