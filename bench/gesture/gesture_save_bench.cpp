// Saves of gesture runs into a real main database on disk, and the status view of a run of 500 devices:
// - one save of a 200-device run: the main database's lock is held for the save's writing, so its time is an
//   upper bound of how long every other caller of the main database waits (goal: under 10 ms); a running run
//   is written every time, an ended one whose state did not change is not;
// - one single-row update committed on its own in the same database: the disk flush that every save pays
//   once, the floor under the save's time on this disk;
// - one save pass of 10 runs of 200 devices;
// - the task center's list call (task_history_list, back to back) while the save loop writes a running
//   200-device run once a second: its mean, 99.9th percentile and worst latency.
#include "commands/rpa/task_history.hpp"
#include "common/fake_app.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_control.hpp"
#include "gesture/gesture_persist.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vornale {
namespace {

GestureRunPtr big_run(const std::string& id, int devices) {
  RunPlan plan{"bench", R"({"steps":[1,2,3]})", 4, 0, false, "", {}};
  PlanRound round{100, 3000, 0, {PlanGesture{"tap", {NormPoint{0.5, 0.5, 0}}, 60}}, {}};
  for (int i = 0; i < devices; ++i) {
    plan.devices.push_back(PlanDevice{"m" + std::to_string(i), "10.0.0." + std::to_string(i % 250 + 1), "", {round, round, round, round, round, round}});
  }
  auto run = gesture_run_make(plan, id, 1);
  auto lock = run->state.lock();
  (*lock)->phase = "running";
  for (auto& d : (*lock)->devices) {
    d.phase = "running";
    d.round = 3;
  }
  for (int i = 0; i < 200; ++i) gesture_run_log(**lock, "[m1] 第 1 轮完成 · 起手 100ms · tap 60ms · 间隔 3s");
  return run;
}

// A device of the run finishes one more round, so the next save has something new to write.
void advance(GestureRun& run, std::size_t device) {
  auto lock = run.state.lock();
  auto& d = (*lock)->devices[device % (*lock)->devices.size()];
  ++d.round;
}

void BM_SaveRun200(benchmark::State& state) {
  const bool ended = state.range(0) != 0;
  test::TempFolder dir;
  test::FakeApp app(dir.path());
  auto db = main_db_open(dir.path());
  if (!db.ok()) return state.SkipWithError(db.error().c_str());
  app.states().manage(*db);
  auto run = big_run("grun_one", 200);
  if (ended) (*run->state.lock())->phase = "stopped";
  gesture_run_persist(&app, run);  // the rows exist: every save below is an update, as in the loop
  std::size_t i = 0;
  for (auto _ : state) {
    if (!ended) advance(*run, i++);
    gesture_run_persist(&app, run);
  }
}
BENCHMARK(BM_SaveRun200)->Arg(0)->ArgName("ended")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRun200)->Arg(1)->ArgName("ended")->Unit(benchmark::kMillisecond);

void BM_FlushFloor(benchmark::State& state) {
  test::TempFolder dir;
  auto db = main_db_open(dir.path());
  if (!db.ok()) return state.SkipWithError(db.error().c_str());
  auto lock = (*db)->db.lock();
  auto& conn = **lock;
  if (auto r = conn.exec("INSERT INTO rpa_gesture_run (id, gesture_name, status) VALUES ('grun_floor', 'bench', 'running')");
      !r) {
    return state.SkipWithError(r.error().c_str());
  }
  auto st = conn.prepare("UPDATE rpa_gesture_run SET total_rounds = ?1 WHERE id = 'grun_floor'");
  if (!st) return state.SkipWithError(st.error().c_str());
  std::int64_t n = 0;
  for (auto _ : state) {
    st->reset();
    st->bind(1, ++n);
    if (!st->run()) return state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_FlushFloor)->Unit(benchmark::kMillisecond);

void BM_SavePass10x200(benchmark::State& state) {
  test::TempFolder dir;
  test::FakeApp app(dir.path());
  auto db = main_db_open(dir.path());
  if (!db.ok()) return state.SkipWithError(db.error().c_str());
  app.states().manage(*db);
  std::vector<GestureRunPtr> runs;
  for (int i = 0; i < 10; ++i) runs.push_back(big_run("grun_" + std::to_string(i), 200));
  for (auto _ : state) {
    for (auto& run : runs) gesture_run_persist(&app, run);
  }
}
BENCHMARK(BM_SavePass10x200)->Unit(benchmark::kMillisecond);

void BM_TaskListDuringLoop200(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // The save loop cannot be stopped and keeps using the application handle, which is therefore never destroyed.
  static test::TempFolder dir;
  auto& app = *new test::FakeApp(dir.path());
  auto db = main_db_open(dir.path());
  if (!db.ok()) return state.SkipWithError(db.error().c_str());
  app.states().manage(*db);
  std::vector<Json> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(Json{{"id", "t" + std::to_string(i)}, {"type", "gesture"}, {"status", "success"},
                         {"title", "手势循环 " + std::to_string(i)}, {"startTime", 1700000000000 + i}});
  }
  if (auto r = task_history_save(**db, "bench", tasks); !r) return state.SkipWithError(r.error().c_str());
  auto registry = std::make_shared<GestureRunRegistry>();
  auto run = big_run("grun_loop", 200);
  (*registry->runs.lock())->emplace(run->id, run);
  app.states().manage(registry);
  gesture_clock().persist_period = std::chrono::milliseconds(1000);
  gesture_persist_loop(app);  // runs on until the process ends; the run leaves the registry below

  std::vector<double> ms;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::size_t i = 0;
    while (Clock::now() < end) {
      advance(*run, i++);
      const auto t = Clock::now();
      auto page = task_history_list(**db, "bench", HistoryQuery{});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!page) return state.SkipWithError(page.error().c_str());
    }
  }
  gesture_run_remove_id(*registry, run->id);
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  state.counters["calls"] = static_cast<double>(ms.size());
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters["p999_ms"] = ms[std::min(ms.size() - 1, ms.size() * 999 / 1000)];
  state.counters["max_ms"] = ms.back();
  state.counters["over_10ms"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 10; }));
}
BENCHMARK(BM_TaskListDuringLoop200)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Status500(benchmark::State& state) {
  GestureRunRegistry registry;
  auto run = big_run("grun_status", 500);
  (*registry.runs.lock())->emplace(run->id, run);
  for (auto _ : state) {
    auto view = gesture_run_status(registry, std::string("grun_status"));
    benchmark::DoNotOptimize(view.dump());
  }
}
BENCHMARK(BM_Status500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornale

BENCHMARK_MAIN();
