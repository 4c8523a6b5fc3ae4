// Start-up to "ready": the setup hook on an application-data folder whose main database holds 100,000
// step-log rows (a tenth of them due for pruning) and 2,000 task-history records, followed by storage
// initialisation until the drive reports "ready". Each iteration starts from a fresh copy of the same files.
#include "db/alias_db.hpp"
#include "db/drive_state.hpp"
#include "db/main_db.hpp"
#include "setup/setup_hook.hpp"
#include "support/trace_log.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vornale;

// The recent part comes to 20 * 50 * 2 * 45 = 90,000 step logs. With 50 runs per task it stays
// within the limit of 50 in the clean-up SQL of rpa_store_bench.cpp.
constexpr int TASKS = 20, RUNS_PER_TASK = 50, MACHINES = 2, STEPS_KEPT = 45;
constexpr int OLD_RUNS = 100, STEPS_OLD = 50;  // 100 * 2 * 50 = 10,000 rows pruned at start
constexpr int HISTORY_RECORDS = 2000;

// An AppHandle without a window: events, window buttons, asset folders and exit requests do
// nothing. Just the state registry and the data folder are real, and a new object per iteration
// means that no state carries over from the last start.
class BenchApp : public AppHandle {
 public:
  explicit BenchApp(fs::path data) : data_(std::move(data)) {}
  StateRegistry& states() override { return states_; }
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  std::optional<fs::path> app_data_dir() override { return data_; }
  Result<void> allow_asset_directory(const fs::path&) override { return {}; }
  void hide_window_buttons(std::string_view) override {}
  void request_exit(int) override {}

 private:
  StateRegistry states_;
  fs::path data_;
};

void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error());
}

// Writes all rows in one transaction through statements prepared once, since a commit for each of
// the 100,000 logs would make the seeding very slow. The caller holds the database lock for the
// whole fill.
void fill_main_database(sqlite::Connection& db) {
  check(db.exec("BEGIN"));
  // The third parameter is an SQLite time modifier such as '-3 hours', so ages count from the
  // moment of seeding and the share due for pruning does not depend on the date of the run.
  auto run = db.prepare(
      "INSERT INTO rpa_run(id, task_id, workflow_id, workflow_version, trigger_type, status, started_at) "
      "VALUES (?1, ?2, 'w', 1, 'schedule', 'success', datetime('now','localtime', ?3))");
  auto machine = db.prepare("INSERT INTO rpa_run_machine(id, run_id, machine_name, status) VALUES (?1, ?2, ?3, 'ok')");
  auto step = db.prepare(
      "INSERT INTO rpa_step_log(run_machine_id, step_id, step_path, seq, type, status, duration_ms) "
      "VALUES (?1, ?2, '0', ?3, 'tap', 'ok', 120)");
  // Adds a run, its machines and their logs, parents first. Ids are built from the parent's: run
  // "t0-r3" gets machines "t0-r3-m0" and "t0-r3-m1". Each statement is reset before it is bound
  // again, because SQLite refuses new values on a statement that has been stepped and not reset.
  auto add_run = [&](const std::string& id, const std::string& task, const std::string& age, int steps) {
    run->reset();
    check(run->bind(1, id).bind(2, task).bind(3, age).run());
    for (int m = 0; m < MACHINES; ++m) {
      const std::string mid = id + "-m" + std::to_string(m);
      machine->reset();
      check(machine->bind(1, mid).bind(2, id).bind(3, "box-" + std::to_string(m)).run());
      for (int s = 0; s < steps; ++s) {
        step->reset();
        check(step->bind(1, mid).bind(2, "s" + std::to_string(s)).bind(3, s).run());
      }
    }
  };
  // Run r of a task is r hours old, so the oldest is 49 hours old and none comes near the age
  // limit.
  for (int t = 0; t < TASKS; ++t) {
    for (int r = 0; r < RUNS_PER_TASK; ++r) {
      add_run("t" + std::to_string(t) + "-r" + std::to_string(r), "t" + std::to_string(t),
              "-" + std::to_string(r) + " hours", STEPS_KEPT);
    }
  }
  // These runs are 40 days old, past the 30-day limit, and form the part that start-up has to
  // delete.
  for (int r = 0; r < OLD_RUNS; ++r) add_run("old-" + std::to_string(r), "t-old", "-40 days", STEPS_OLD);
  auto history = db.prepare(
      "INSERT INTO task_history_run(scope, id, kind, status, title, started_at, snapshot) "
      "VALUES ('local', ?1, 'push', 'finished', 'push files', ?2, ?3)");
  for (int i = 0; i < HISTORY_RECORDS; ++i) {
    history->reset();
    check(history->bind(1, "h" + std::to_string(i)).bind(2, 1760000000000 + i)
              .bind(3, R"({"items":[{"device":"127.0.0.5:5555","status":"finished"}],"note":"snapshot"})")
              .run());
  }
  check(db.exec("COMMIT"));
}

// The template: an application-data folder and a home with its start-up files, built once.
struct Template {
  fs::path base;
  // mkdtemp replaces the six X characters in place, which is why `pattern` is a writable string
  // and is copied to `base` only afterwards.
  Template() {
    std::string pattern = (fs::temp_directory_path() / "vornale-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base = pattern;
    // The part below "home" must match the path given to BenchApp in the benchmark. Otherwise
    // start-up would open an empty folder instead of the copied database.
    const fs::path app = base / "template/home/.local/share/com.vornale.console";
    fs::create_directories(app);
    auto db = main_db_open(app);
    if (!db) throw std::runtime_error(db.error());
    // Declared after `db`, the lock is released first when the constructor returns. Both are gone
    // before the first iteration copies the files.
    auto lock = (*db)->db.lock();
    fill_main_database(**lock);
    std::ofstream(base / "adb") << "adb";
    fs::create_directories(base / "scrcpy");
    std::ofstream(base / "scrcpy/scrcpy-server") << "jar";
  }
  ~Template() {
    // The error_code overload reports a failure instead of throwing, since an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void BM_StartUpToReady(benchmark::State& state) {
  // Static, so the costly seeding happens once even if the library calls this function again. The
  // folder is removed when the process exits.
  static Template tpl;
  SetupDeps deps;
  deps.locate_adb = [&](AppHandle&) { return std::optional<fs::path>(tpl.base / "adb"); };
  deps.scrcpy_resource_dir = [&](AppHandle&) { return std::optional<fs::path>(tpl.base / "scrcpy"); };
  std::function<void()> storage_task;
  // The storage task is kept instead of run, so the loop can call it on this thread. Its whole
  // time is then measured, and it has finished before the drive status is read.
  deps.run_blocking_task = [&](std::function<void()> task) { storage_task = std::move(task); };
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "VORNALE_STREAM_TRACE_DIR",
                           "SCRCPY_SERVER_JAR", "ZQW_BRIDGE"}) {
    unsetenv(name);  // HOME alone decides every folder here
  }
  int run = 0;
  for (auto _ : state) {
    // Copying the template and pointing HOME at the copy is not part of a start. A fresh copy is
    // needed because the previous start has already pruned the old rows.
    state.PauseTiming();
    const fs::path home = tpl.base / ("run-" + std::to_string(run++));
    fs::copy(tpl.base / "template/home", home, fs::copy_options::recursive);
    setenv("HOME", home.c_str(), 1);
    BenchApp app(home / ".local/share/com.vornale.console");
    state.ResumeTiming();

    auto r = setup_hook(app, deps);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // setup_hook must have handed its task over by now; calling an empty std::function throws.
    storage_task();
    auto status = app.states().try_get<DriveInitStatus>();
    if ((*status->record.lock())->status != DRIVE_STATUS_READY) {
      state.SkipWithError("drive not ready");
      break;
    }

    state.PauseTiming();
    // The trace log is closed before its home folder is deleted, so the next iteration does not go
    // on with a log opened in the old one.
    trace_log_close_for_tests();
    fs::remove_all(home);
    state.ResumeTiming();
  }
  // Works out to (45,000 + 5,000) * 2 = 100,000 rows.
  state.counters["step_logs"] = (TASKS * RUNS_PER_TASK * STEPS_KEPT + OLD_RUNS * STEPS_OLD) * MACHINES;
  state.counters["history_records"] = HISTORY_RECORDS;
}

}  // namespace

BENCHMARK(BM_StartUpToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
