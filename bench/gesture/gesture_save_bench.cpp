// One save pass of 10 runs of 200 devices each into a real main database (the time the database lock is
// held is the whole pass: each save takes it once), and the status view of a run of 500 devices.
#include "common/fake_app.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "gesture/gesture_control.hpp"
#include "gesture/gesture_persist.hpp"

#include <benchmark/benchmark.h>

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
