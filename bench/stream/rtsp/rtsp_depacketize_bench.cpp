// The RTSP read loop's work on one core: interleaved framing, RTP checks, FU-A reassembly into Annex-B access
// units and the frame_num pass, over a stream shaped like a 1080p60 screen at 8 Mbit/s (a key frame every
// second). Reports MB/s, ns per packet and how many times faster than real time.
#include "stream/rtsp/rtp_h264.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace vornale {
namespace {

constexpr int FPS = 60;
constexpr int SECONDS = 2;
constexpr std::size_t BITS_PER_SECOND = 8'000'000;
constexpr std::size_t MTU = 1400;

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_packet(std::vector<std::uint8_t>& out, std::uint16_t seq, std::uint32_t ts, bool marker,
                std::span<const std::uint8_t> payload) {
  out.push_back('$');
  out.push_back(0);
  put16(out, 12 + payload.size());
  const std::uint8_t header[12] = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                   static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                                   0, 0, 0, 1};
  out.insert(out.end(), header, header + 12);
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Capture {
  std::vector<std::uint8_t> bytes;
  std::size_t packets = 0;
};

// One NAL unit per picture, split into FU-A packets; payload bytes never form a start code.
Capture make_capture() {
  Capture c;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uint16_t seq = 0;
  const std::size_t per_frame = BITS_PER_SECOND / 8 / FPS;
  for (int f = 0; f < FPS * SECONDS; ++f) {
    const bool key = f % FPS == 0;
    std::vector<std::uint8_t> nal(key ? per_frame * 6 : per_frame * 9 / 10);
    for (auto& b : nal) b = static_cast<std::uint8_t>(byte(rng));
    nal[0] = key ? 0x65 : 0x41;
    const std::uint32_t ts = static_cast<std::uint32_t>(f) * (90000 / FPS);
    for (std::size_t off = 1; off < nal.size(); off += MTU - 2) {
      const std::size_t n = std::min(MTU - 2, nal.size() - off);
      std::vector<std::uint8_t> payload{static_cast<std::uint8_t>((nal[0] & 0xE0) | 28),
                                        static_cast<std::uint8_t>((off == 1 ? 0x80 : 0) |
                                                                  (off + n >= nal.size() ? 0x40 : 0) | (nal[0] & 0x1F))};
      payload.insert(payload.end(), nal.begin() + static_cast<std::ptrdiff_t>(off),
                     nal.begin() + static_cast<std::ptrdiff_t>(off + n));
      put_packet(c.bytes, seq++, ts, off + n >= nal.size(), payload);
      ++c.packets;
    }
  }
  return c;
}

void BM_DepacketizeScreenStream(benchmark::State& state) {
  const Capture capture = make_capture();
  std::size_t units = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer = capture.bytes;
    H264Depacketizer depacketizer;
    FrameNumRenumberer renumberer;
    std::vector<AccessUnit> out;
    take_interleaved_frames(buffer, [&](std::uint8_t channel, std::span<const std::uint8_t> payload) {
      if (channel != 0) return;
      depacketizer.push(payload, out);
      for (auto& u : out) renumberer.process(u);
      units += out.size();
      out.clear();
    });
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture.bytes.size()));
  // Seconds per packet (printed with an SI prefix, "n" for ns) and seconds of media per second of CPU.
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * capture.packets),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * SECONDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepacketizeScreenStream)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornale

BENCHMARK_MAIN();
