// Cutting an event stream into blocks: 64 MiB of 1 KiB blocks fed in 16 KiB chunks, against a bare memchr
// scan of the same bytes; and one 1 MiB block fed in 1 KiB pieces at several sizes, whose time must grow
// linearly with the size (each byte is scanned once).
#include "commands/http_proxy/sse_cutter.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

std::string blocks_of(std::size_t total, std::size_t block) {
  std::string one = "data: " + std::string(block - 8, 'x') + "\n\n";
  std::string out;
  out.reserve(total);
  while (out.size() + one.size() <= total) out += one;
  return out;
}

void BM_SseCut64MiB(benchmark::State& state) {
  const std::string body = blocks_of(64u << 20, 1024);
  std::vector<std::string> out;
  for (auto _ : state) {
    vornale::SseCutter cutter;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      out.clear();
      if (!cutter.feed(std::string_view(body).substr(at, 16384), out).ok()) state.SkipWithError("too large");
      blocks += out.size();
    }
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseCut64MiB)->Unit(benchmark::kMillisecond);

void BM_MemchrScan64MiB(benchmark::State& state) {
  const std::string body = blocks_of(64u << 20, 1024);
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = body.data();
    const char* end = p + body.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemchrScan64MiB)->Unit(benchmark::kMillisecond);

// One block of state.range(0) bytes in 1 KiB pieces, then its delimiter.
void BM_OneBlockInKiBPieces(benchmark::State& state) {
  const std::string piece(1024, 'y');
  const auto pieces = static_cast<std::size_t>(state.range(0)) / 1024;
  std::vector<std::string> out;
  for (auto _ : state) {
    vornale::SseCutter cutter;
    for (std::size_t i = 0; i < pieces; ++i) (void)cutter.feed(piece, out);
    out.clear();
    (void)cutter.feed("\n\n", out);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OneBlockInKiBPieces)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
