// Cost of fanning one 64 KiB media packet out to 1, 8 and 32 receivers. The payload is allocated once per
// send; "bytes_copied_per_receiver" stays 0 because receivers share it.
#include "support/broadcast.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using vornale::Broadcast;

void BM_BroadcastPacket(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto ch = Broadcast<std::vector<std::uint8_t>>::create(256);
  std::vector<Broadcast<std::vector<std::uint8_t>>::Receiver> rx;
  for (std::size_t i = 0; i < receivers; ++i) rx.push_back(ch->subscribe());
  const std::vector<std::uint8_t> payload(64 * 1024, 0x42);
  std::size_t shared = 0, received = 0;
  for (auto _ : state) {
    auto item = std::make_shared<const std::vector<std::uint8_t>>(payload);  // the one copy: from the socket
    const void* sent = item->data();
    ch->send(std::move(item));
    for (auto& r : rx) {
      auto got = r.try_recv();
      benchmark::DoNotOptimize(got.item);
      ++received;
      shared += got.item && got.item->data() == sent;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
  state.counters["receivers"] = static_cast<double>(receivers);
  state.counters["time_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_copied_per_receiver"] = received == shared ? 0.0 : 65536.0;
}
BENCHMARK(BM_BroadcastPacket)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
