// The run's view: log stamps and bound, snapshots, round summaries, pixel mapping and the start spread.
#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_driver.hpp"
#include "gesture/gesture_persist.hpp"
#include "gesture/gesture_run.hpp"
#include "gesture/gesture_runner.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

// Makes rounds with chosen timings and a number of 60 ms taps, which the tests turn into runs,
// snapshots and summary lines. Nothing here reaches a device or a database: the tests call the
// functions directly and compare exact text and numbers. The log test swaps the shared gesture
// clock for a fixed time and puts it back afterwards.
PlanRound round_of(std::uint64_t hesitation, std::uint64_t interval, std::uint64_t long_pause, std::size_t gestures) {
  PlanRound r{hesitation, interval, long_pause, {}, {}};
  for (std::size_t i = 0; i < gestures; ++i) r.gestures.push_back(PlanGesture{"tap", {}, 60});
  return r;
}

TEST(GestureRunView, LogIsStampedInUtcAndBounded) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  auto saved = gesture_clock().wall_ms;
  // 20000 whole days plus 5 seconds is 00:00:05 in UTC. Local time in the zone set above would
  // read 08:00:05.
  gesture_clock().wall_ms = [] { return std::uint64_t{86400ULL * 1000 * 20000 + 5000}; };
  GestureRunState s;
  for (int i = 0; i < 201; ++i) gesture_run_log(s, "line " + std::to_string(i));
  gesture_clock().wall_ms = saved;
  ASSERT_EQ(s.logs.size(), 200u);
  EXPECT_EQ(s.logs.front(), "00:00:05 line 1");
  EXPECT_EQ(s.logs.back(), "00:00:05 line 200");
  EXPECT_EQ(gesture_log_stamp(9 * 3600000 + 5 * 60000 + 7000), "09:05:07");
}

TEST(GestureRunView, SnapshotCountsAndQueue) {
  RunPlan plan{"g", "{}", 0, 0, false, "", {}};
  PlanDevice d{"m1", "h", "", {}};
  // The hesitation counts from 0 to 6, so the rounds can be told apart and the first one queued
  // shows hesitation 0.
  for (int i = 0; i < 7; ++i) d.rounds.push_back(round_of(i, 0, 0, 1));
  plan.devices = {d, PlanDevice{"m2", "h", "L2", {round_of(0, 0, 0, 1)}}, PlanDevice{"m3", "h", "", {round_of(0, 0, 0, 1)}}};
  auto run = gesture_run_make(plan, "grun_1", 5);
  EXPECT_EQ(run->concurrency, 1u);
  {
    auto lock = run->state.lock();
    (*lock)->devices[0].phase = "stopped";
    (*lock)->devices[1].phase = "failed";
    (*lock)->devices[2].phase = "paused";
    (*lock)->devices[2].pending_rounds.clear();
  }
  auto snap = gesture_run_snapshot_now(*run);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->total, 3u);
  // Stopped and failed devices count as done; the paused one does not, even with an empty queue.
  EXPECT_EQ(snap->done, 2u);
  EXPECT_EQ(snap->devices[0].label, "m1");
  EXPECT_EQ(snap->devices[0].remaining, 7u);
  // The snapshot lists the next 5 rounds at most, while remaining still counts all 7.
  EXPECT_EQ(snap->devices[0].next_rounds.size(), 5u);
  EXPECT_EQ(snap->devices[2].remaining, 0u);
  const auto json = gesture_snapshot_json(*snap);
  EXPECT_EQ(json.dump().substr(0, 60), R"({"id":"grun_1","macroName":"g","payloadJson":"{}","phase":"p)");
  EXPECT_EQ(json["devices"][1].dump().substr(0, 40), R"({"machine":"m2","label":"L2","hostIp":"h)");
  EXPECT_EQ(json["devices"][0]["nextRounds"][0].dump(),
            R"({"hesitationMs":0,"intervalMs":0,"longPauseMs":0,"gestures":[{"kind":"tap","points":[],"durationMs":60}],"gapMs":[]})");
  EXPECT_EQ(gesture_targets_json(*snap),
            R"([{"hostIp":"h","label":"m1","machine":"m1"},{"hostIp":"h","label":"L2","machine":"m2"},{"hostIp":"h","label":"m3","machine":"m3"}])");
  EXPECT_EQ(gesture_options_json("g", "{ \"a\" : 1 }"), "{ \"a\" : 1 }");
  EXPECT_EQ(gesture_options_json("g\"x", "not json"), R"({"macroName":"g\"x"})");
  EXPECT_EQ(gesture_options_json("g", ""), R"({"macroName":"g"})");
}

TEST(GestureRunView, RoundSummary) {
  auto r = round_of(800, 3500, 20000, 12);
  // The gesture count is shown only for more than one gesture. The long pause is cut to whole
  // seconds, 1500 ms giving 1s, and is left out when 0. The interval is rounded to a tenth, 12345
  // ms giving 12.3s and 50 ms giving 0.1s.
  EXPECT_EQ(gesture_round_summary(r), "起手 800ms · tap 60ms · 共 12 个手势 · 间隔 3.5s · 长停顿 +20s");
  EXPECT_EQ(gesture_round_summary(round_of(0, 3000, 1500, 1)), "起手 0ms · tap 60ms · 间隔 3s · 长停顿 +1s");
  EXPECT_EQ(gesture_round_summary(round_of(5, 12345, 0, 0)), "起手 5ms · 间隔 12.3s");
  EXPECT_EQ(gesture_round_summary(round_of(5, 50, 0, 0)), "起手 5ms · 间隔 0.1s");
}

TEST(GestureRunView, PixelsAndSpread) {
  // The fraction times the size is rounded, then held within 0 and size - 1: 1.0 of 1080 gives
  // 1079, and 0.0005 of 1000 is 0.5, which rounds to 1.
  const std::tuple<double, int, int> cases[] = {
      {1.0, 1080, 1079}, {-0.01, 1080, 0}, {0.5, 1080, 540}, {1e300, 2400, 2399}, {-1e300, 2400, 0},
      {0.25, 2400, 600}, {0.1, 1080, 108}, {0.0005, 1000, 1}};
  for (const auto& [f, size, px] : cases) EXPECT_EQ(gesture_pixel(f, size), px) << f;
  EXPECT_EQ(gesture_stagger_ms(0, 12000), 6064u);
  // A spread of 200 gives no delay for any of these clock values.
  for (std::uint64_t ms = 0; ms < 500; ++ms) EXPECT_EQ(gesture_stagger_ms(ms, 200), 0u);
  EXPECT_EQ(gesture_stagger_ms(12345, 0), 0u);
  // Cast straight to a signed count, the largest unsigned value would become -1, so the conversion
  // has to keep it positive.
  EXPECT_EQ(gesture_ms(~0ULL).count() > 0, true);
}

}  // namespace
}  // namespace vornale
