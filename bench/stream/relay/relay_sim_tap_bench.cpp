// One group tap to 24 and to 64 simulated instances, run by hand (build/bench/stream/relay/bench_relay_sim_tap):
// the tap enters as the master viewer's JSON (the call the relay's reader makes for each text message), and the
// time counted is from then until the last target's fake screen server has logged the touch (goal: p99 < 20 ms
// for 64 targets). Every instance streams at 5 fps through Debian's adb, so the machine's cost is mostly the taps.
// One tap right after start-up is reported apart (start_tap_ms); the timed taps begin once every screen is live.
// The screen servers stamp their log lines with the wall clock in whole milliseconds, so each figure is good to
// about 1 ms. The CPUs are kept out of deep idle states while the bench runs, when it may (cpu_idle_held; see
// cpu_idle_hold.hpp): BENCH_DEEP_IDLE=1 runs it without.
#include "stream/relay/relay_control.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/session/supervisor.hpp"
#include "stream/session/viewer_side.hpp"

#include "stream/sim_harness.hpp"

#include "../../cpu_idle_hold.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

using namespace vornale;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::filesystem::path ADB = "/usr/bin/adb";
constexpr int FPS = 5;
constexpr int TAPS = 50;
constexpr int SLOTS_PER_BOX = 12;

// Held from start-up to exit.
const bench::CpuIdleHold idle_hold;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The log times of the touches the instance's screen server has logged so far.
std::vector<double> touch_times(const testing::Sim& sim, const std::string& instance_id) {
  std::vector<double> out;
  const auto logs = sim.logs(instance_id, "control");
  if (!logs.is_array()) return out;
  for (const auto& e : logs)
    if (e.value("name", "") == "inject_touch") out.push_back(e.value("t", 0.0));
  return out;
}

void BM_GroupTapToScreenServers(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  if (!testing::sim_available()) return state.SkipWithError("sim/ or Debian's adb is absent");
  testing::Sim sim;
  if (!sim.ok()) return state.SkipWithError("the simulator did not start");
  testing::PrivateAdbServer adb_server;
  sim.call("POST", "/prewarm", {{"sizes", {"720x1280@" + std::to_string(FPS)}}});

  // The master first, then the targets, on boxes of twelve slots.
  std::vector<nlohmann::json> instances;
  std::string ip;
  for (int i = 0; i <= targets; ++i) {
    if (i % SLOTS_PER_BOX == 0) ip = sim.call("POST", "/boxes", {{"slots", SLOTS_PER_BOX}}).value("ip", "");
    instances.push_back(sim.add_instance(ip, i % SLOTS_PER_BOX + 1));
    if (instances.back().value("serial", "").empty()) return state.SkipWithError("the simulator made too few instances");
  }

  auto manager = SessionManager::create(ADB, STAND_IN_JAR, std::nullopt, nullptr, make_session_supervisor(nullptr));
  // Each session streams to one receiver nobody reads (its broadcast drops what lags).
  StreamOptions options;
  options.max_fps = FPS;
  std::vector<DeviceSessionPtr> sessions;
  std::vector<ViewerReceivers> receivers;
  std::string list;
  for (int i = 0; i <= targets; ++i) {
    const std::string key = instances[i].value("serial", "");
    const auto colon = key.rfind(':');
    sessions.push_back(manager->get_or_create_session(key.substr(0, colon), key.substr(colon + 1), options, std::nullopt,
                                                      [&](DeviceSession& s) { receivers.push_back(attach_viewer(s)); }));
    if (i > 0) list += (i > 1 ? ",\"" : "\"") + key + "\"";
  }
  const std::string master_key = sessions[0]->device_key;

  // Every target's frame size is known once it streams, and its control socket is up once frames flow: only
  // then is its tap rescaled, sent and served.
  const auto up = SteadyClock::now();
  const auto streaming = [&] {
    return std::all_of(sessions.begin(), sessions.end(), [](const DeviceSessionPtr& s) {
      return s->metadata.lock_anyway()->width > 0 && s->frame_count.load() > 0;
    });
  };
  while (!streaming() && SteadyClock::now() - up < 180s) std::this_thread::sleep_for(100ms);
  state.counters["startup_s"] = std::chrono::duration<double>(SteadyClock::now() - up).count();
  state.counters["streaming"] = static_cast<double>(std::count_if(sessions.begin(), sessions.end(), [](const DeviceSessionPtr& s) {
    return s->frame_count.load() > 0;
  }));
  if (!streaming()) return state.SkipWithError("not every target streams after 180 s");

  const std::string tap =
      R"({"op":"touch","action":0,"x":540,"y":960,"screenWidth":1080,"screenHeight":1920,"targets":[)" + list + "]}";
  struct Timed {
    double last;   // when the last target logged it, ms after the tap
    double first;  // the earliest target: a late first target means the whole tap waited somewhere, a late last
                   // one alone that the targets were served in turn
  };
  std::string refused;
  // The n-th tap (each target's n-th logged touch); none when some target never logged it.
  const auto time_tap = [&](int n) -> std::optional<Timed> {
    const double sent = wall_ms();
    if (auto error = handle_control_text(manager, master_key, tap)) {
      refused = *error;
      return std::nullopt;
    }
    // Read the logs only once the tap has had time to land, and then slowly: the figure comes from the servers'
    // own time stamps, and reading every log through the simulator costs CPU the servers would otherwise have.
    std::this_thread::sleep_for(150ms);
    Timed t{0, 1e300};
    std::vector<bool> seen(sessions.size(), false);
    seen[0] = true;  // the master
    std::size_t left = sessions.size() - 1;
    const auto begin = SteadyClock::now();
    while (left > 0 && SteadyClock::now() - begin < 15s) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (seen[i]) continue;
        const auto times = touch_times(sim, instances[i].value("id", ""));
        if (times.size() < static_cast<std::size_t>(n)) continue;
        seen[i] = true;
        --left;
        t.last = std::max(t.last, times[n - 1]);
        t.first = std::min(t.first, times[n - 1]);
      }
      if (left > 0) std::this_thread::sleep_for(50ms);
    }
    if (left > 0) return std::nullopt;
    t.last -= sent;
    t.first -= sent;
    return t;
  };

  // One tap the moment the last target shows its first frame, reported on its own: the targets' screen servers
  // have only just started, and the frames that piled up meanwhile are still on their way through adb and the
  // simulator's relays (a target often delivers a dozen or more at once), so this tap queues behind them there.
  const auto at_start = time_tap(1);
  if (!refused.empty()) return state.SkipWithError(refused.c_str());
  state.counters["start_tap_ms"] = at_start ? at_start->last : -1;
  // A user taps a wall whose screens are live: the timed taps begin once, over one second, no target delivered
  // more frames than its rate allows (its backlog is through), at most 20 s on.
  const auto settling = SteadyClock::now();
  for (;;) {
    std::vector<std::uint64_t> before;
    for (const auto& s : sessions) before.push_back(s->frame_count.load());
    std::this_thread::sleep_for(1s);
    bool live = true;
    for (std::size_t i = 0; i < sessions.size(); ++i) live = live && sessions[i]->frame_count.load() - before[i] <= FPS + 1;
    if (live || SteadyClock::now() - settling > 20s) break;
  }
  state.counters["settle_s"] = std::chrono::duration<double>(SteadyClock::now() - settling).count();

  std::vector<double> latencies;
  std::vector<double> firsts;
  int missed = at_start ? 0 : 1;
  for (auto _ : state) {
    for (int n = 2; at_start && n <= TAPS + 1; ++n) {
      const auto t = time_tap(n);
      if (!refused.empty()) return state.SkipWithError(refused.c_str());
      if (!t) {
        ++missed;
        break;  // a lost tap leaves the counts out of step; the figures so far still stand
      }
      latencies.push_back(t->last);
      firsts.push_back(t->first);
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["cpu_idle_held"] = idle_hold.held() ? 1 : 0;
  state.counters["taps"] = static_cast<double>(latencies.size());
  state.counters["missed"] = missed;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? -1 : *std::max_element(latencies.begin(), latencies.end());
  std::vector<std::size_t> order(latencies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return latencies[a] > latencies[b]; });
  for (std::size_t i = 0; i < order.size() && i < 5; ++i)
    std::fprintf(stderr, "slow tap %zu: last target %.0f ms, first target %.0f ms\n", order[i] + 2, latencies[order[i]],
                 firsts[order[i]]);
  state.counters["first_p50_ms"] = percentile(firsts, 0.50);
  state.counters["first_p99_ms"] = percentile(firsts, 0.99);

  for (auto& s : sessions) {
    detach_viewer(*s);
    if (auto removed = manager->remove_session(s->device_key)) request_session_close(*removed);
  }
  receivers.clear();
  // Give the supervisors the time to take their tunnels down before the adb server and the simulator stop.
  const auto closing = SteadyClock::now();
  while (SteadyClock::now() - closing < 20s &&
         std::any_of(sessions.begin(), sessions.end(), [](const DeviceSessionPtr& s) { return s.use_count() > 1; }))
    std::this_thread::sleep_for(50ms);
}
BENCHMARK(BM_GroupTapToScreenServers)->Arg(24)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
