// The box scan of 127.0.0.0/24 with a tarpit (accepts, never answers) on every address, timeoutMs 500: the wall
// time against the probe deadline (254 probes at most 256 at a time: one round) and the peak of open file
// descriptors and of connections the tarpits saw. Needs node (the simulator). Run by hand:
//   build/bench/directory/bench_box_scan [timeoutMs]
#include "commands/discovery/box_scan.hpp"
#include "support/runtime.hpp"

#include "stream/run_task.hpp"
#include "stream/sim_harness.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
  using namespace vornale;
  const long timeout_ms = argc > 1 ? std::atol(argv[1]) : 500;
  testing::Sim sim;
  if (!sim.ok()) {
    std::printf("the simulator did not start\n");
    return 1;
  }
  const int port = testing::free_port();
  const auto pit = sim.call("POST", "/tarpits", {{"from", "127.0.0.1"}, {"to", "127.0.0.254"}, {"port", port}});
  if (!pit.contains("id")) {
    std::printf("no tarpit: %s\n", pit.dump().c_str());
    return 1;
  }

  auto count_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t fds_before = count_fds();
  std::atomic<bool> done{false};
  std::size_t fds_peak = fds_before;
  std::thread sampler([&] {
    while (!done) {
      fds_peak = std::max(fds_peak, count_fds());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto found = testing::run_task(scan_hosts("127.0.0.0/24", static_cast<std::uint16_t>(port), timeout_ms));
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  done = true;
  sampler.join();
  const auto after = sim.call("GET", "/tarpits/" + pit["id"].get<std::string>());
  std::printf("scan of 127.0.0.0/24, %zu tarpits bound, timeoutMs %ld: %s\n",
              static_cast<std::size_t>(pit["bound"].get<int>()), timeout_ms,
              found ? found->dump().c_str() : found.error().c_str());
  std::printf("wall %.0f ms = %.2f x the timeout\n", wall, wall / static_cast<double>(timeout_ms));
  std::printf("open fds: %zu before, peak %zu; tarpit connections: accepted %d, peak open %d\n", fds_before, fds_peak,
              after["accepted"].get<int>(), after["peak"].get<int>());
  return 0;
}
