// Device sessions against the simulator and Debian's adb, run by hand:
//  - time from session start to the first video packet, for 1, 8 and 24 instances started together
//    (goal: 24 all streaming within 3x the single-instance time; compare the `max_ms` counters);
//  - packets per second and the console's CPU per GB through one session with 8 receivers;
//  - resident memory of a session whose one receiver stalls, after 60 s of 8 Mbit/s on its video broadcast.
// VORNALE_ADB_SOCKET=0 runs every adb command as an adb child instead of through the adb server's socket, for
// comparisons in one build; the stream trace lines on standard error give each session's steps.
#include "stream/session/session_clock.hpp"
#include "stream/session/supervisor.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include "stream/sim_harness.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <mutex>
#include <time.h>
#include <thread>

namespace {

using namespace vornale;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
const std::filesystem::path ADB = "/usr/bin/adb";

struct Running {
  DeviceSessionPtr session;
  std::future<void> done;
};

Running start_session(const std::string& key, std::shared_ptr<PushedJars> pushed) {
  auto session = std::make_shared<DeviceSession>(key, nullptr, StreamOptions{}, std::nullopt);
  auto signals = std::make_shared<SupervisorSignals>(
      SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
  SessionContext ctx{ADB, STAND_IN_JAR, key, std::nullopt, std::move(pushed)};
  auto done = boost::asio::co_spawn(Runtime::global().executor(), supervise_session(session, ctx, signals, nullptr),
                                    boost::asio::use_future);
  return Running{session, std::move(done)};
}

void stop_session(Running& r) {
  request_session_close(*r.session);
  if (r.done.wait_for(30s) == std::future_status::ready) r.done.get();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A simulator with one box of `count` instances and a private adb server; the serials.
struct World {
  testing::Sim sim;
  testing::PrivateAdbServer adb;
  std::vector<std::string> serials;
  explicit World(int count) {
    if (!sim.ok()) return;
    const auto box = sim.call("POST", "/boxes", {{"slots", count}});
    const std::string ip = box.value("ip", "");
    sim.call("POST", "/prewarm", {{"sizes", {"720x1280@60"}}});
    for (int slot = 1; slot <= count; ++slot) serials.push_back(sim.add_instance(ip, slot).value("serial", ""));
  }
};

void BM_FirstVideoPacket(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!testing::sim_available()) return state.SkipWithError("sim/ or Debian's adb is absent");
  World world(count);
  if (world.serials.size() != static_cast<std::size_t>(count)) return state.SkipWithError("the simulator did not start");
  double worst = 0, total = 0;
  int missing = 0;
  for (auto _ : state) {
    auto pushed = std::make_shared<PushedJars>();
    std::vector<Running> sessions;
    std::vector<ViewerReceivers> viewers;
    const auto begin = SteadyClock::now();
    for (const auto& key : world.serials) {
      sessions.push_back(start_session(key, pushed));
      viewers.push_back(attach_viewer(*sessions.back().session));
    }
    std::vector<double> first(sessions.size(), -1);
    std::size_t got = 0;
    while (got < sessions.size() && SteadyClock::now() - begin < 120s) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (first[i] >= 0) continue;
        if (viewers[i].video.try_recv().status == Broadcast<MediaPacket>::Status::ITEM) {
          first[i] = std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
          ++got;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    for (double f : first) {
      if (f < 0) ++missing;
      worst = std::max(worst, f);
      total += std::max(f, 0.0);
    }
    for (auto& s : sessions) detach_viewer(*s.session);
    viewers.clear();
    for (auto& s : sessions) stop_session(s);
    state.ResumeTiming();
  }
  state.counters["max_ms"] = worst;
  state.counters["mean_ms"] = total / static_cast<double>(count * state.iterations());
  state.counters["missing"] = missing;
}
BENCHMARK(BM_FirstVideoPacket)->Arg(1)->Arg(8)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightReceivers(benchmark::State& state) {
  if (!testing::sim_available()) return state.SkipWithError("sim/ or Debian's adb is absent");
  World world(1);
  if (world.serials.empty()) return state.SkipWithError("the simulator did not start");
  auto r = start_session(world.serials[0], std::make_shared<PushedJars>());
  std::vector<ViewerReceivers> viewers;
  for (int i = 0; i < 8; ++i) viewers.push_back(attach_viewer(*r.session));
  // Wait for the stream, then measure a 10 s window with every receiver drained by its own thread.
  const auto up = SteadyClock::now();
  while (r.session->frame_count.load() < 10 && SteadyClock::now() - up < 60s) std::this_thread::sleep_for(10ms);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> packets{0}, bytes{0};
    const double cpu0 = cpu_seconds();
    const std::uint64_t frames0 = r.session->frame_count.load();
    std::vector<std::thread> readers;
    std::mutex reader_cpu_mutex;
    double reader_cpu = 0;  // the receivers' own polling, which is not the session's cost
    for (auto& v : viewers) {
      readers.emplace_back([&, rx = &v.video] {
        timespec t0{}, t1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        while (!stop) {
          auto got = rx->try_recv();
          if (got.status == Broadcast<MediaPacket>::Status::ITEM) {
            packets += 1;
            bytes += got.item->size();
          } else {
            std::this_thread::sleep_for(1ms);
          }
        }
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        std::lock_guard lock(reader_cpu_mutex);
        reader_cpu += static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
      });
    }
    std::this_thread::sleep_for(10s);
    stop = true;
    for (auto& t : readers) t.join();
    const double cpu = cpu_seconds() - cpu0 - reader_cpu;
    state.counters["receiver_cpu_s"] = reader_cpu;
    state.counters["session_pps"] = static_cast<double>(r.session->frame_count.load() - frames0) / 10.0;
    state.counters["delivered_pps"] = static_cast<double>(packets.load()) / 10.0;
    state.counters["delivered_MB"] = static_cast<double>(bytes.load()) / 1e6;
    state.counters["cpu_s_per_GB"] = bytes.load() ? cpu / (static_cast<double>(bytes.load()) / 1e9) : 0;
  }
  for (int i = 0; i < 8; ++i) detach_viewer(*r.session);
  viewers.clear();
  stop_session(r);
}
BENCHMARK(BM_EightReceivers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 Mbit/s of 60 packets a second (16 666 bytes each) on a session's video broadcast for 60 s, one receiver
// attached that never reads: the broadcast's 256 entries bound what the session holds.
void BM_StalledReceiverMemory(benchmark::State& state) {
  auto session = std::make_shared<DeviceSession>("bench:1", nullptr, StreamOptions{}, std::nullopt);
  auto stalled = attach_viewer(*session);
  const long before = rss_kib();
  long peak = before;
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    for (int i = 0; SteadyClock::now() - begin < 60s; ++i) {
      std::vector<std::uint8_t> payload(8'000'000 / 8 / 60, static_cast<std::uint8_t>(i));
      session->video->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)));
      if (i % 60 == 0) peak = std::max(peak, rss_kib());
      std::this_thread::sleep_until(begin + i * (1s / 60.0));
    }
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MiB"] = static_cast<double>(rss_kib()) / 1024;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024;
  detach_viewer(*session);
}
BENCHMARK(BM_StalledReceiverMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
