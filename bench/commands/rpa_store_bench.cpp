// The automation store's heavy calls on a real main database, each beside the sqlite3 shell running the same
// SQL on the same file (counter `shell_ms`, per call): the task-history list (unread count and a hostId
// filter) and mark-read over 10,000 records of 2 KB and 2,000 of 100 KB, a step-log batch of 1,000, and the
// clean-up over 100,000 step logs.
#include "commands/rpa/rpa_runs.hpp"
#include "commands/rpa/rpa_small_stores.hpp"
#include "commands/rpa/task_history.hpp"
#include "db/main_db.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vornale;

// The folder name is fixed for each benchmark, so whatever an earlier run left there is deleted
// first and the database starts empty.
fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("vornale-bench-" + std::string(name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<AliasDb> open_db(const fs::path& dir) {
  auto db = main_db_open(dir);
  if (!db) throw std::runtime_error(db.error());
  return *db;
}

// Unwraps a Result by moving its value out, or throws its error text. A failed store call
// therefore ends the run instead of being timed as if it had worked.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}
void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error());
}

// Milliseconds per run of `sql` in the sqlite3 shell on the file, `times` runs in one shell.
double shell_ms(const fs::path& file, const std::string& sql, int times) {
  // The script lies beside the database, in the benchmark's own folder, so the caller's remove_all
  // takes it away too.
  const fs::path script = file.parent_path() / "bench.sql";
  std::ofstream out(script);
  for (int i = 0; i < times; ++i) out << sql << "\n";
  // Closing writes out the buffered text. Without it the shell could read a script cut off in the
  // middle of a statement.
  out.close();
  const std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  // The time covers starting the shell and opening the file as well as the SQL. Dividing by
  // `times` spreads that fixed cost over the runs.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 shell failed");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / times;
}

// Saves the records in batches of 1,000, the last one cut short by std::min when `records` is no
// multiple of that. Every seventh record is "running" and the odd ones belong to "h1": of 10,000
// records, 1,429 are running and 5,000 match the hostId filter.
void seed_history(AliasDb& db, int records, std::size_t bytes) {
  for (int done = 0; done < records; done += 1000) {
    std::vector<Json> batch;
    for (int i = done; i < std::min(records, done + 1000); ++i) {
      batch.push_back({{"id", "t" + std::to_string(i)},
                       {"type", "pull"},
                       {"status", i % 7 ? "success" : "running"},
                       {"title", "Pull image " + std::to_string(i)},
                       {"startTime", i},
                       {"hostId", i % 2 ? "h1" : "h2"},
                       {"pad", std::string(bytes, 'x')}});
    }
    must(task_history_save(db, "bench", batch));
  }
}

// Times one of two calls, chosen by `mark_read`, and then the matching SQL in the shell on the
// file the timed loop left behind. The order matters: seed, settle the file, time the call, let go
// of the database, run the shell, delete the folder.
void history(benchmark::State& state, int records, std::size_t bytes, bool mark_read) {
  const fs::path dir = fresh_dir("history");
  auto db = open_db(dir);
  seed_history(*db, records, bytes);
  // Start both sides from a checkpointed file: the seed's log is not the call's cost.
  // The first mark-read grows every finished record by its readAt member; time the steady state, as the
  // shell's repeated runs see it.
  if (mark_read) must(task_history_mark_read(*db, "bench", 1));
  must((*db->db.lock())->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  HistoryQuery query;
  query.host_id = "h1";
  for (auto _ : state) {
    if (mark_read) must(task_history_mark_read(*db, "bench", 1));
    else benchmark::DoNotOptimize(must(task_history_list(*db, "bench", query)));
  }
  // The list call is matched by three statements: the total for the filter, the first page of 20
  // and the unread count, which ignores the filter. The mark-read statement writes readAt 1, the
  // same value the timed call is given, so both sides leave the same mark.
  const std::string sql =
      mark_read ? "UPDATE task_history_run SET snapshot=json_set(snapshot,'$.readAt',1) WHERE scope='bench' AND "
                  "status NOT IN ('running','paused');"
                : "SELECT count(*) FROM task_history_run WHERE scope='bench' AND json_extract(snapshot,'$.hostId')='h1';"
                  "SELECT snapshot FROM task_history_run WHERE scope='bench' AND json_extract(snapshot,'$.hostId')='h1' "
                  "ORDER BY started_at DESC,id DESC LIMIT 20 OFFSET 0;"
                  "SELECT count(*) FROM task_history_run WHERE scope='bench' AND status NOT IN ('running','paused') "
                  "AND coalesce(json_extract(snapshot,'$.readAt'),0)=0 AND "
                  "coalesce(json_extract(snapshot,'$.archivedAt'),0)=0;";
  // This function gives up its handle before a second process opens the same file, so the shell
  // does not run beside a connection held here.
  db.reset();
  state.counters["shell_ms"] = shell_ms(dir / MAIN_DB_FILE, sql, 5);
  fs::remove_all(dir);
}

// The byte count is the padding of one record, so the snapshots come to about 20 MB here and about
// 200 MB in the 100K variants, which hold a fifth as many records.
void BM_HistoryList2K(benchmark::State& s) { history(s, 10000, 2048, false); }
void BM_HistoryList100K(benchmark::State& s) { history(s, 2000, 100 * 1024, false); }
void BM_HistoryMarkRead2K(benchmark::State& s) { history(s, 10000, 2048, true); }
void BM_HistoryMarkRead100K(benchmark::State& s) { history(s, 2000, 100 * 1024, true); }

// Appends one prepared batch again and again to the same database. Nothing is reset between
// iterations, so later ones work on a file that has already taken the earlier batches.
void BM_StepLogAppend1000(benchmark::State& state) {
  const fs::path dir = fresh_dir("steps");
  auto db = open_db(dir);
  std::vector<StepLogInput> batch(1000);
  for (int i = 0; i < 1000; ++i) {
    batch[i].run_machine_id = "rm";
    batch[i].step_id = "s";
    batch[i].seq = i;
    batch[i].type = "tap";
    batch[i].status = "ok";
  }
  for (auto _ : state) must(rpa_step_log_append(*db, batch));
  // One transaction around the 1,000 inserts makes the shell commit once per run. Without BEGIN
  // and COMMIT each insert would be a commit of its own, and the figure would mostly show that
  // cost.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1000; ++i)
    sql += "INSERT INTO rpa_step_log (run_machine_id, step_id, step_path, seq, type, status, attempt, started_at) "
           "VALUES ('rm','s',''," + std::to_string(i) + ",'tap','ok',1,datetime('now','localtime'));";
  sql += "COMMIT;";
  db.reset();
  state.counters["shell_ms"] = shell_ms(dir / MAIN_DB_FILE, sql, 3);
  fs::remove_all(dir);
}

// Each iteration needs a newly seeded database, because the clean-up deletes the very rows it
// looks for and a second pass would have next to nothing to do. Building and seeding happen with
// the timer paused.
void BM_Cleanup100KStepLogs(benchmark::State& state) {
  const fs::path dir = fresh_dir("cleanup");
  // Builds 1,000 runs aged 0 to 59 days, shared by 10 tasks (100 each), with one machine per run
  // and 100 step logs per machine: 100,000 logs. Both pruning rules find work, the age limit and
  // the limit on runs per task.
  const std::string seed =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO rpa_run (id, task_id, workflow_id, workflow_version, trigger_type, status, started_at) "
      "SELECT 'r' || i, 't' || (i % 10), 'w', 1, 't', 'done', datetime('now','localtime', '-' || (i % 60) || ' days') "
      "FROM n;"
      "INSERT INTO rpa_run_machine (id, run_id, machine_name, status) SELECT 'm' || id, id, 'm', 'done' FROM rpa_run;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO rpa_step_log (run_machine_id, step_id, seq, type, status) "
      "SELECT m.id, 's', n.i, 't', 'ok' FROM rpa_run_machine m, n;"
      "COMMIT;";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = open_db(dir);
    must((*db->db.lock())->exec(seed));
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(rpa_cleanup(*db)));
  }
  // The shell gets the same seeded file and the same statements.
  fs::remove_all(dir);
  fs::create_directories(dir);
  { auto db = open_db(dir); must((*db->db.lock())->exec(seed)); }
  // A run is pruned when it is older than 30 days or not among the 50 newest of its task; OR
  // IGNORE lets a run that meets both rules enter the list once. Logs go before machines and
  // machines before runs, because the logs are found through their machine's run_id. It runs once
  // only, as a repeat would find the rows already gone.
  state.counters["shell_ms"] = shell_ms(
      dir / MAIN_DB_FILE,
      "CREATE TEMP TABLE IF NOT EXISTS rpa_pruned_runs (id TEXT PRIMARY KEY); DELETE FROM rpa_pruned_runs;"
      "INSERT OR IGNORE INTO rpa_pruned_runs(id) SELECT id FROM rpa_run WHERE started_at < "
      "datetime('now','localtime','-30 days');"
      "INSERT OR IGNORE INTO rpa_pruned_runs(id) SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY task_id "
      "ORDER BY started_at DESC, id DESC) AS rn FROM rpa_run WHERE task_id IS NOT NULL) WHERE rn > 50;"
      "DELETE FROM rpa_step_log WHERE run_machine_id IN (SELECT id FROM rpa_run_machine WHERE run_id IN "
      "(SELECT id FROM rpa_pruned_runs));"
      "DELETE FROM rpa_run_machine WHERE run_id IN (SELECT id FROM rpa_pruned_runs);"
      "DELETE FROM rpa_run WHERE id IN (SELECT id FROM rpa_pruned_runs);"
      "DELETE FROM rpa_ai_message WHERE created_at < datetime('now','localtime','-14 days');",
      1);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_HistoryList2K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryList100K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryMarkRead2K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryMarkRead100K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepLogAppend1000)->Unit(benchmark::kMillisecond);
// The count is fixed because the library picks its own from the timed part alone. It would not see
// the slow seeding between iterations and could repeat that many times.
BENCHMARK(BM_Cleanup100KStepLogs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
