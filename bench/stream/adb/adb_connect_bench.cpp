// Time for 24 instances of one simulated box to be connected through Debian's adb at once, each through the
// full recovery procedure on its own blocking worker, as 24 viewers opening at the same moment would.
#include "stream/adb/adb.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include "stream/sim_harness.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace {

using namespace vornale;
constexpr int INSTANCES = 24;
const std::filesystem::path ADB = "/usr/bin/adb";

void BM_Connect24Instances(benchmark::State& state) {
  if (!testing::sim_available()) {
    state.SkipWithError("sim/ or Debian's adb is absent");
    return;
  }
  testing::Sim sim;
  if (!sim.ok()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  testing::PrivateAdbServer server;
  const std::string ip = "127.0.6.40";
  sim.add_box(ip, INSTANCES);
  std::vector<std::string> serials;
  for (int slot = 1; slot <= INSTANCES; ++slot) serials.push_back(sim.add_instance(ip, slot).value("serial", ""));
  (void)run_command_with_timeout(Command{ADB.string(), {"start-server"}, {}, {}}, std::chrono::seconds(10), "adb");

  // Summed over all iterations, not reset: three iterations of 24 connects can count up to 72.
  int failures = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (const auto& serial : serials) {
      // The coroutine owns its copy of the serial. The inner lambda may refer to that copy because
      // the coroutine stays suspended until the blocking call returns.
      done.push_back(boost::asio::co_spawn(
          Runtime::global().executor(),
          [serial]() -> boost::asio::awaitable<bool> {
            auto r = co_await run_blocking([&] { return adb_ensure_connected(ADB, serial, nullptr, nullptr); });
            co_return r.ok();
          },
          boost::asio::use_future));
    }
    // Waiting for every future while the clock still runs makes an iteration last as long as its
    // slowest connect.
    for (auto& f : done) failures += f.get() ? 0 : 1;
    // Disconnecting is left out of the time, but it must finish before the next iteration, which
    // would otherwise find the instances already connected.
    state.PauseTiming();
    for (const auto& serial : serials) {
      (void)run_command_with_timeout(Command{ADB.string(), {"disconnect", serial}, {}, {}}, std::chrono::seconds(5), "adb");
    }
    state.ResumeTiming();
  }
  state.counters["failures"] = failures;
}
// Wall time is what counts here: the benchmark's own thread mostly sleeps in get() while the
// workers connect, so its CPU time would say little.
BENCHMARK(BM_Connect24Instances)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
