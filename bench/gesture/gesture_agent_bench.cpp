// Timing against the simulator's automation agent, run by hand:
//   path timing: 60 points over 1 s at agent delays 0 and 20 ms: p50/p99 of move lateness (arrival at the agent
//                after the point's time on the path clock) and of path overrun (beyond the 1 s), against the
//                120 ms allowance;
//   stop latency: 100 agent-only devices at concurrency 100, stopped while waiting between rounds and while
//                playing paths: p99 from the stop command to each device's release "up".
#include "common/fake_app.hpp"
#include "gesture/gesture_control.hpp"
#include "stream/sim_harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace vornale {
namespace {

using nlohmann::json;
using Ms = std::chrono::milliseconds;

// Sorts its own copy and takes index p times the count, rounded down and capped at the last one.
// Ten overruns give index 5 for p50 and index 9, the maximum, for p99. No samples give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}
// Wall-clock time, not steady_clock, because stop_latency subtracts it from the arrivedMs stamps
// that the simulator records.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Bench {
  testing::Sim sim;
  test::FakeApp app;
  GestureRunRegistry runs;

  std::string box() { return sim.call("POST", "/boxes", json::object())["ip"]; }
  // Polls until finishedAtMs is no longer 0; an empty status counts as not finished yet.
  void wait_end(const std::string& id) {
    for (;;) {
      auto s = gesture_run_status(runs, id);
      if (!s.empty() && s[0]["finishedAtMs"].get<std::uint64_t>() != 0) return;
      std::this_thread::sleep_for(Ms(50));
    }
  }
  std::string start(const RunPlan& plan) {
    auto id = gesture_run_start(&app, runs, plan);
    return id.ok() ? *id : "";
  }
};

// Spreads the points evenly along x from 0.1 to 0.9. Needs at least two points, since it divides
// by points - 1. Times are whole milliseconds, rounded down: with 60 points over 1000 ms, point 1
// is due at 16 and point 59 at 1000.
PlanRound path_round(int points, std::uint64_t span_ms, std::uint64_t interval) {
  PlanGesture g{"path", {}, span_ms};
  for (int i = 0; i < points; ++i) {
    g.points.push_back(NormPoint{0.1 + 0.8 * i / (points - 1), 0.5, static_cast<std::uint64_t>(i) * span_ms / (points - 1)});
  }
  return PlanRound{0, interval, 0, {g}, {}};
}

void path_timing(Bench& b, int delay) {
  const std::string box = b.box();
  b.sim.call("POST", "/boxes/" + box + "/agent/devices", {{"name", "p"}, {"screen", "1080x2400"}});
  if (delay) b.sim.call("POST", "/boxes/" + box + "/agent/faults", {{"path", "/rpa/touch"}, {"delayMs", delay}});
  RunPlan plan{"bench", "", 1, 0, false, "", {PlanDevice{"p", box, "", {}}}};
  for (int i = 0; i < 10; ++i) plan.devices[0].rounds.push_back(path_round(60, 1000, 0));
  b.wait_end(b.start(plan));
  std::vector<double> lateness, overrun;
  std::vector<json> touches;
  for (const auto& c : b.sim.call("GET", "/boxes/" + box + "/agent/calls")) {
    if (c["path"] == "/rpa/touch") touches.push_back(c);
  }
  // Each path: down, 59 moves, up; the last touch is the release at the end.
  for (std::size_t at = 0; at + 61 <= touches.size(); at += 61) {
    // The path clock is taken to start at the reply to the down. Move 1 is then measured against
    // 16.95 ms although the plan says 16, so a lateness slightly below zero is possible.
    const double clock0 = touches[at]["repliedMs"];
    for (int i = 1; i < 60; ++i) lateness.push_back(touches[at + i]["arrivedMs"].get<double>() - (clock0 + i * 1000.0 / 59));
    // Runs from the arrival of the down to the reply to the up, so the agent's handling of both
    // counts as overrun.
    overrun.push_back(touches[at + 60]["repliedMs"].get<double>() - touches[at]["arrivedMs"].get<double>() - 1000);
  }
  std::printf("path timing, agent delay %2d ms: move lateness p50 %.1f p99 %.1f ms; overrun p50 %.1f p99 %.1f ms "
              "(allowance 120 ms, %zu paths)\n", delay, pct(lateness, 0.5), pct(lateness, 0.99), pct(overrun, 0.5),
              pct(overrun, 0.99), overrun.size());
}

void stop_latency(Bench& b, bool in_paths) {
  const std::string box = b.box();
  RunPlan plan{"bench", "", 100, 0, false, "", {}};
  for (int i = 0; i < 100; ++i) {
    const std::string name = "s" + std::to_string(i);
    b.sim.call("POST", "/boxes/" + box + "/agent/devices", {{"name", name}, {"screen", "1080x2400"}});
    // Both kinds of round outlast the setup, so the stop lands inside them: a 20 s path, or a 60
    // ms tap with a 60 s interval. The second copy gives that interval a next round to wait for.
    PlanRound r = in_paths ? path_round(60, 20000, 0) : PlanRound{0, 60000, 0, {PlanGesture{"tap", {}, 60}}, {}};
    plan.devices.push_back(PlanDevice{name, box, "", {r, r}});
  }
  const std::string id = b.start(plan);
  // Until every device is replaying.
  for (;;) {
    std::size_t running = 0;
    for (const auto& c : b.sim.call("GET", "/boxes/" + box + "/agent/calls")) {
      running += c["path"] == (in_paths ? "/rpa/touch" : "/rpa/click");
    }
    if (running >= 100) break;
    std::this_thread::sleep_for(Ms(100));
  }
  // Leaves the 60 ms taps time to end, so that their devices are in the interval when the stop
  // comes.
  std::this_thread::sleep_for(Ms(500));
  // Read before the stop call, so the time that call takes is part of the latency.
  const double stop_at = epoch_ms();
  (void)gesture_run_stop(b.runs, id, std::nullopt);
  b.wait_end(id);
  std::map<std::string, double> last_up;
  for (const auto& c : b.sim.call("GET", "/boxes/" + box + "/agent/calls")) {
    if (c["path"] == "/rpa/touch" && c["body"].get<std::string>().find("\"up\"") != std::string::npos) {
      // A later up replaces an earlier one of the same device. A device with no up gets no entry
      // and lowers the printed device count.
      last_up[c["device"]] = c["arrivedMs"];
    }
  }
  std::vector<double> lat;
  for (const auto& [dev, t] : last_up) lat.push_back(t - stop_at);
  std::printf("stop latency %s: p50 %.1f p99 %.1f ms over %zu devices\n", in_paths ? "in paths    " : "in intervals",
              pct(lat, 0.5), pct(lat, 0.99), lat.size());
}

}  // namespace
}  // namespace vornale

int main() {
  vornale::Bench b;
  if (!b.sim.ok()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  vornale::path_timing(b, 0);
  vornale::path_timing(b, 20);
  vornale::stop_latency(b, false);
  vornale::stop_latency(b, true);
}
