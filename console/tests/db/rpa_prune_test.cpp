/*
 * Checks which rows rpa_history_prune deletes and what it counts, on a main database in a
 * temporary folder. A test calls hold() first, which keeps the connection locked, then fills the
 * tables with the add_ helpers and runs the pruning on that same connection. Ages are given
 * relative to now, so the limits are tested with rows just inside and just outside them. The last
 * test calls no pruning itself and shows that opening the database does it.
 */
#include "db/rpa_prune.hpp"

#include "db/main_db.hpp"
#include "db/temp_folder.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

class RpaPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = main_db_open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(*opened);
  }
  // Keeps the lock until lock_ is reset or the fixture ends. conn() reads lock_ without a check,
  // so this must come first.
  void hold() { lock_.emplace(std::move(*db_->db.lock())); }
  sqlite::Connection& conn() { return **lock_; }

  // A run started `minutes_ago` minutes before now (local time, as the columns hold it).
  void add_run(const std::string& id, const std::optional<std::string>& task, int minutes_ago,
               const std::string& status = "success") {
    auto st = conn().prepare(
        "INSERT INTO rpa_run(id, task_id, workflow_id, workflow_version, trigger_type, status, started_at) "
        "VALUES (?1, ?2, 'w', 1, 'manual', ?3, datetime('now','localtime', ?4))");
    // The number becomes an SQLite time modifier: 5 gives "-5 minutes". An empty task is stored as
    // NULL.
    st->bind(1, id).bind(2, task).bind(3, status).bind(4, "-" + std::to_string(minutes_ago) + " minutes");
    ASSERT_TRUE(st->run().ok());
  }
  void add_run_at(const std::string& id, const std::string& task, const std::string& started_at) {
    auto st = conn().prepare(
        "INSERT INTO rpa_run(id, task_id, workflow_id, workflow_version, trigger_type, status, started_at) "
        "VALUES (?1, ?2, 'w', 1, 'manual', 'success', ?3)");
    ASSERT_TRUE(st->bind(1, id).bind(2, task).bind(3, started_at).run().ok());
  }
  // The run need not exist, which lets a test add orphans. ?1 is used twice, so the machine's name
  // equals its id.
  void add_machine(const std::string& id, const std::string& run, int step_logs) {
    auto m = conn().prepare("INSERT INTO rpa_run_machine(id, run_id, machine_name, status) VALUES (?1, ?2, ?1, 'ok')");
    ASSERT_TRUE(m->bind(1, id).bind(2, run).run().ok());
    for (int i = 0; i < step_logs; ++i) {
      auto s = conn().prepare(
          "INSERT INTO rpa_step_log(run_machine_id, step_id, seq, type, status) VALUES (?1, 's', ?2, 'tap', 'ok')");
      ASSERT_TRUE(s->bind(1, id).bind(2, i).run().ok());
    }
  }
  bool has_run(const std::string& id) {
    auto st = conn().prepare("SELECT 1 FROM rpa_run WHERE id = ?1");
    return *st->bind(1, id).step();
  }
  std::int64_t count(const char* sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(*st->step());
    return st->integer(0);
  }

  test::TempFolder dir_;
  std::shared_ptr<AliasDb> db_;
  // Declared last and so released first, before db_, whose connection it locks.
  std::optional<Guarded<sqlite::Connection>::Lock> lock_;
};

TEST_F(RpaPrune, NothingToPruneAnswersZeros) {
  hold();
  add_run("recent", "t1", 5);
  // The second pass meets whatever the first left on the connection and must still answer zeros.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = rpa_history_prune(conn());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->runs_deleted, 0);
    EXPECT_EQ(r->step_logs_deleted, 0);
    EXPECT_EQ(r->ai_messages_deleted, 0);
  }
}

TEST_F(RpaPrune, KeepsFiftyNewestPerTaskAndThirtyDays) {
  hold();
  for (int i = 0; i < 50; ++i) add_run("t1-" + std::to_string(i), "t1", i);  // exactly 50: all stay
  for (int i = 0; i < 51; ++i) add_run("t2-" + std::to_string(i), "t2", i);  // 51: the oldest goes
  // Equal start times are ordered by id descending, so of "a" and "b" the smaller id is numbered later.
  for (int i = 0; i < 49; ++i) add_run("t3-" + std::to_string(i), "t3", i);
  add_run_at("t3-a", "t3", "2000-01-01 00:00:00");
  add_run_at("t3-b", "t3", "2000-01-01 00:00:00");
  // One statement gives both rows the same time, as 'now' does not change while it runs. With 49
  // newer runs, t3-b is number 50 and stays, and t3-a is number 51 and goes.
  ASSERT_TRUE(conn().exec("UPDATE rpa_run SET started_at = datetime('now','localtime','-1 days') "
                          "WHERE id IN ('t3-a', 't3-b')").ok());
  // Beyond 50 and older than 30 days: counted once.
  for (int i = 0; i < 50; ++i) add_run("t4-" + std::to_string(i), "t4", i);
  // 40 * 24 * 60 = 57600 minutes, or 40 days. It is also run 51 of its task, so both rules pick
  // it.
  add_run("t4-old", "t4", 40 * 24 * 60);
  // Runs without a task are only ever pruned by age, whatever their status.
  for (int i = 0; i < 60; ++i) add_run("free-" + std::to_string(i), std::nullopt, i);
  add_run("free-old-running", std::nullopt, 31 * 24 * 60, "running");

  add_machine("m-pruned", "t2-50", 3);
  add_machine("m-kept", "t2-0", 2);
  add_machine("m-orphan", "no-such-run", 1);
  ASSERT_TRUE(conn().exec("INSERT INTO rpa_step_log(run_machine_id, step_id, seq, type, status) "
                          "VALUES ('no-such-machine', 's', 1, 'tap', 'ok')").ok());
  // Messages of 15 and 20 days go and the one of 13 days stays, so the age limit lies between 13
  // and 15 days.
  ASSERT_TRUE(conn().exec(
      "INSERT INTO rpa_ai_message(session_id, role, content, created_at) VALUES "
      "('s', 'user', 'old', datetime('now','localtime','-15 days')),"
      "('s', 'user', 'old', datetime('now','localtime','-20 days')),"
      "('s', 'user', 'new', datetime('now','localtime','-13 days'))").ok());

  auto r = rpa_history_prune(conn());
  ASSERT_TRUE(r.ok()) << r.error();
  // t2-50, t3-a, t4-old and free-old-running.
  EXPECT_EQ(r->runs_deleted, 4);
  // Only the three logs of m-pruned, whose run t2-50 goes. Its machine row goes too but is not
  // reported.
  EXPECT_EQ(r->step_logs_deleted, 3);
  EXPECT_EQ(r->ai_messages_deleted, 2);

  EXPECT_TRUE(has_run("t1-49"));
  EXPECT_FALSE(has_run("t2-50"));
  EXPECT_TRUE(has_run("t2-49"));
  EXPECT_FALSE(has_run("t3-a"));
  EXPECT_TRUE(has_run("t3-b"));
  EXPECT_FALSE(has_run("t4-old"));
  EXPECT_FALSE(has_run("free-old-running"));
  EXPECT_TRUE(has_run("free-59"));
  EXPECT_EQ(count("SELECT count(*) FROM rpa_run_machine"), 2);  // the kept one and the orphan
  // Two of m-kept, one of m-orphan and one of no-such-machine: rows without a parent are left
  // alone.
  EXPECT_EQ(count("SELECT count(*) FROM rpa_step_log"), 2 + 1 + 1);
  EXPECT_EQ(count("SELECT count(*) FROM rpa_ai_message"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM temp.rpa_pruned_runs"), 4);  // kept until the next pass

  // The four ids are still in the temp table, yet they must not be counted again.
  auto again = rpa_history_prune(conn());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->runs_deleted + again->step_logs_deleted + again->ai_messages_deleted, 0);
}

TEST_F(RpaPrune, StartUpPrunesOldHistory) {
  {
    hold();
    // The only run of its task, so the limit of 50 cannot remove it; its 31 days do.
    add_run("old", "t1", 31 * 24 * 60);
    add_machine("m", "old", 2);
    // Released before db_ is reset, since the lock refers to the connection inside it.
    lock_.reset();
  }
  db_.reset();
  auto reopened = main_db_open(dir_.path());
  ASSERT_TRUE(reopened.ok());
  db_ = *reopened;
  hold();
  EXPECT_FALSE(has_run("old"));
  EXPECT_EQ(count("SELECT count(*) FROM rpa_step_log"), 0);
}

}  // namespace
}  // namespace vornale
