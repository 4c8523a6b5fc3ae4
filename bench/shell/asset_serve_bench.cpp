// Serving the embedded interface: each request looks the file up and decompresses it in full.
#include "shell/asset_server.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The largest file of the table: the main script, which every page load asks for.
std::string largest_key() {
  const vornale::AssetTable& table = vornale::embedded_assets();
  std::string key;
  std::size_t size = 0;
  for (const auto& slot : table.slots) {
    if (!slot.key.empty() && slot.data.size() > size) {
      size = slot.data.size();
      key = std::string(slot.key);
    }
  }
  return key;
}

void BM_ServeIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vornale::serve_asset(vornale::embedded_assets(), "/"));
}
BENCHMARK(BM_ServeIndex);

void BM_ServeLargestScript(benchmark::State& state) {
  const std::string key = largest_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = vornale::serve_asset(vornale::embedded_assets(), key);
    bytes = served.ok() ? served->bytes.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(key);
}
BENCHMARK(BM_ServeLargestScript);

void BM_LookupMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vornale::embedded_assets().find("/assets/missing-0000.js"));
}
BENCHMARK(BM_LookupMiss);

}  // namespace

BENCHMARK_MAIN();
