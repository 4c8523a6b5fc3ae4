// The first key frame a viewer gets over the RTSP road, against ffmpeg pulling one frame from the same server,
// run by hand (build/bench/stream/relay/bench_rtsp_first_frame). The server is GStreamer's RTSP server standing in for
// a box (x264, a key frame every 30 frames at 30 fps). Each round the viewer connects afresh (the last viewer
// leaving tears the session down), so every figure includes the whole RTSP handshake; ffmpeg's includes its
// process start, which is part of what a user of `ffmpeg -rtsp_transport tcp` waits for too.
#include "stream/relay/relay_listener.hpp"
#include "stream/session/session_manager.hpp"
#include "support/child_process.hpp"

#include "stream/relay/gst_peer.hpp"
#include "stream/relay/relay_ws_client.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace {

using namespace vornale;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
constexpr int ROUNDS = 30;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Whether an Annex-B buffer holds an IDR slice.
bool has_idr(const std::string& annexb) {
  for (std::size_t i = 0; i + 3 < annexb.size(); ++i)
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1 && (annexb[i + 3] & 0x1f) == 5) return true;
  return false;
}

void BM_FirstKeyFrameAgainstFfmpeg(benchmark::State& state) {
  if (!testing::gst_rtsp_server_installed()) return state.SkipWithError("GStreamer's RTSP server is not installed");
  ::setenv("VORNALE_RTSP_USER", "abcd", 1);
  ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
  testing::GstPeer peer("abcd", "wxyz");
  if (!peer.ready()) return state.SkipWithError("GStreamer's RTSP server did not start");
  auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
  RelayState relay;
  auto started = relay_start(relay, manager, RelayConfig{{"vornale://localhost"}});
  if (!started) return state.SkipWithError(started.error().c_str());
  const std::string device = "127.0.0.1:" + std::to_string(peer.port());
  const std::string url = "rtsp://abcd:wxyz@" + device + "/desktop";

  std::vector<double> console_ms, ffmpeg_ms;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      {
        const auto t0 = SteadyClock::now();
        test::Client viewer;
        if (viewer.connect(started->port, "/stream?engine=rtsp&role=viewer&device=" + device) != "")
          return state.SkipWithError("the relay refused the viewer");
        for (;;) {
          auto m = viewer.read(15s);
          if (!m) return state.SkipWithError("no key frame within 15 s");
          if (!m->text && m->data.size() > 1 && has_idr(m->data.substr(1))) break;
        }
        console_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        viewer.close();
      }
      std::this_thread::sleep_for(300ms);  // the teardown reaches the server before the next round
      const auto t0 = SteadyClock::now();
      auto r = run_command_with_timeout(Command{"/usr/bin/ffmpeg",
                                                {"-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1",
                                                 "-c", "copy", "-f", "null", "-"},
                                                {},
                                                {}},
                                        30s, "ffmpeg");
      if (!r.ok() || !r.output().success()) return state.SkipWithError("ffmpeg could not pull a frame");
      ffmpeg_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      std::this_thread::sleep_for(300ms);
    }
  }
  state.counters["console_p50_ms"] = percentile(console_ms, 0.5);
  state.counters["console_p99_ms"] = percentile(console_ms, 0.99);
  state.counters["ffmpeg_p50_ms"] = percentile(ffmpeg_ms, 0.5);
  state.counters["ffmpeg_p99_ms"] = percentile(ffmpeg_ms, 0.99);
  state.counters["ratio_p50"] = percentile(console_ms, 0.5) / percentile(ffmpeg_ms, 0.5);
  state.counters["ratio_p99"] = percentile(console_ms, 0.99) / percentile(ffmpeg_ms, 0.99);
}
BENCHMARK(BM_FirstKeyFrameAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
