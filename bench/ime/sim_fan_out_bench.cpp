// ime_send_text_many of 100 Chinese characters to 24 simulated instances (Debian's adb) against 24 parallel
// plain `adb -s … shell am broadcast …` of the same text: the reply times' p50 and p99 and their ratio.
// Needs root and Debian's adb (the simulator's sandboxes). Run by hand: build/bench/ime/bench_ime_sim_fan_out [rounds]
#include "ime/ime_deploy.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_input.hpp"
#include "ime/keyboard_sessions.hpp"
#include "support/base64.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include "common/fake_app.hpp"
#include "stream/run_task.hpp"
#include "stream/sim_harness.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using namespace vornale;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nearest-rank percentile over a sorted copy, so the caller's vector keeps its round order. Adding
// 0.5 before the cast rounds to the closest index: for 20 values p50 gives 0.5 * 19 + 0.5 = 10,
// and p99 gives 19.31, cut to 19, so with the default rounds p99 is simply the slowest round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// A failure comes back as text in place of the output, so the two cannot be told apart here; both
// callers want only the call's effect or its duration and drop the string.
std::string adb_run(std::vector<std::string> args) {
  auto r = run_command_with_timeout(Command{"/usr/bin/adb", std::move(args), {}, {}}, 20s, "adb");
  return r.ok() ? r.output().out : r.error().message;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (!testing::sim_available()) {
    std::printf("needs sim/, node and Debian's adb\n");
    return 1;
  }
  testing::Sim sim;
  if (!sim.ok()) {
    std::printf("the simulator did not start (root is needed)\n");
    return 1;
  }
  testing::PrivateAdbServer adb_server;
  const fs::path dir = fs::temp_directory_path() / ("bench_ime_sim_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("ADB", "/usr/bin/adb", 1);
  ::setenv(IME_APK_ENV, IME_APK, 1);
  test::FakeApp app(dir / "data");
  auto sessions = std::make_shared<ImeSessions>();
  app.states().manage(sessions);

  std::vector<std::string> serials;
  // Two boxes of 12 slots, numbered from 1, give the 24 serials; each is connected to adb before
  // any deployment starts.
  for (int b = 0; b < 2; ++b) {
    const auto box = sim.call("POST", "/boxes", {{"slots", 12}});
    for (int slot = 1; slot <= 12; ++slot) {
      serials.push_back(sim.add_instance(box.value("ip", ""), slot).value("serial", ""));
      adb_run({"connect", serials.back()});
    }
  }
  // Deployed a few at a time: 24 installs at once on a loaded machine run past the 8 s request deadline.
  for (std::size_t i = 0; i < serials.size(); i += 4) {
    std::vector<std::future<Result<Json>>> deploying;
    for (std::size_t j = i; j < std::min(serials.size(), i + 4); ++j) {
      // The serial is copied into the task because j moves on while it runs. The rest is taken by
      // reference, which holds because every future of the batch is waited for before the next
      // batch; on the early return below, the destructors of std::async futures wait too.
      deploying.push_back(std::async(std::launch::async, [&, s = serials[j]] {
        const auto colon = s.find(':');
        // Starting from a failure lets the loop make its first attempt; a second follows only if
        // that one fails, and the last result is returned.
        Result<Json> r = fail("");
        for (int attempt = 0; attempt < 2 && !r; ++attempt) {
          r = testing::run_task(ime_deploy(app, *sessions, "w", s.substr(0, colon), s.substr(colon + 1), false, "s"));
        }
        return r;
      }));
    }
    for (auto& d : deploying) {
      if (auto r = d.get(); !r) {
        std::printf("deploy failed: %s\n", r.error().c_str());
        return 1;
      }
    }
  }

  // The character takes three bytes in UTF-8, so the text is 300 bytes and its base64 form 400
  // characters. The plain calls' arguments are built once, outside the timed part.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "中";
  std::vector<std::string> plain_args = {"shell", "am", "broadcast", "-n", std::string(IME_RECEIVER), "-a",
                                         std::string(IME_ACTION_TEXT), "--es", "b64", base64_encode(text)};
  std::vector<double> console_ms, plain_ms;
  for (int r = 0; r < rounds; ++r) {
    // The two ways run one after the other within a round, so they do not compete with each other.
    // The clock is read before the reply is checked, and a failed reply ends the run without
    // figures.
    const auto a = Clock::now();
    auto reply = testing::run_task(ime_fan_out(app, *sessions, "w", "s", serials, ImeText{text}));
    console_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!reply || (*reply)["ok"] != true) {
      std::printf("fan-out failed: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
      return 1;
    }
    const auto b = Clock::now();
    // The plain figure covers starting 24 threads and waiting for the slowest adb among them.
    std::vector<std::thread> plain;
    for (const auto& s : serials) {
      plain.emplace_back([&, s] {
        // The -s option has to come before the shell command, hence a fresh list for each serial.
        std::vector<std::string> args = {"-s", s};
        args.insert(args.end(), plain_args.begin(), plain_args.end());
        adb_run(std::move(args));
      });
    }
    for (auto& t : plain) t.join();
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
  }
  const double c50 = percentile(console_ms, 0.5), c99 = percentile(console_ms, 0.99);
  const double p50 = percentile(plain_ms, 0.5), p99 = percentile(plain_ms, 0.99);
  std::printf("24 instances, 100 Chinese characters, %d rounds\n", rounds);
  std::printf("ime_send_text_many: p50 %.0f ms, p99 %.0f ms\n", c50, c99);
  std::printf("24 parallel plain adb broadcasts: p50 %.0f ms, p99 %.0f ms\n", p50, p99);
  // A ratio of percentiles, not a percentile of per-round ratios: 30 ms against 20 ms prints
  // 1.50x, and above 1 the console is the slower one.
  std::printf("ratio: p50 %.2fx, p99 %.2fx\n", c50 / p50, c99 / p99);
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
