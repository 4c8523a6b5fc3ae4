// Proxy import: batch_save_vpc of 10,000 records into a table holding 0 or 50,000 live records. "New" records
// are all inserted (one transaction, then one credential-store write each); "Repeated" ones all match a live
// record and are skipped, which times the duplicate query alone (it has no index on ip and port).
// gnome-keyring rewrites its whole file on every write, so "New" slows as the keyring grows (measured here: about
// 7,000 entries in 13 minutes, ~150 ms per write at that size); --benchmark_filter=Repeated times the database part.
// Needs a Secret Service: run by hand as
//   console/tests/secrets/with_keyring.sh build/bench/directory/bench_batch_save_vpc
#include "commands/vpc/vpc_records.hpp"
#include "db/main_db.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vornale;

constexpr int BATCH = 10000;

std::string ip_of(int n) { return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }

std::vector<VpcRecord> records(int from, int count) {
  std::vector<VpcRecord> out;
  for (int n = from; n < from + count; ++n) out.push_back(VpcRecord{"", ip_of(n), "1080", "u", "p" + std::to_string(n)});
  return out;
}

std::shared_ptr<AliasDb> fresh_db(const fs::path& dir, int live_rows) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = main_db_open(dir);
  if (!db) throw std::runtime_error(db.error());
  auto lock = (*db)->db.lock();
  auto st = (*lock)->prepare("INSERT INTO qz_vpc (id, ip, port, username, password) VALUES (?1, ?2, '1080', 'u', '')");
  (void)(*lock)->exec("BEGIN");
  for (int n = 0; n < live_rows; ++n) {
    st->reset();
    st->bind(1, "live-" + std::to_string(n)).bind(2, ip_of(n));
    (void)st->run();
  }
  (void)(*lock)->exec("COMMIT");
  return *db;
}

void run(benchmark::State& state, bool repeated) {
  const int live = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("vornale-bench-vpc-" + std::to_string(getpid()));
  // Repeated records match the first live rows (or, in an empty table, the batch's own first record).
  const auto batch = repeated ? records(0, live > 0 ? std::min(live, BATCH) : 1) : records(live, BATCH);
  std::vector<VpcRecord> full = batch;
  while (repeated && static_cast<int>(full.size()) < BATCH) full.push_back(batch[full.size() % batch.size()]);
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_db(dir, live);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto count = batch_save_vpc(*db, full);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!count) state.SkipWithError(count.error().c_str());
  }
  state.counters["ms_per_1000"] = total_ms / (static_cast<double>(state.iterations()) * BATCH / 1000);
  fs::remove_all(dir);
}

void BM_BatchNew(benchmark::State& s) { run(s, false); }
void BM_BatchRepeated(benchmark::State& s) { run(s, true); }

BENCHMARK(BM_BatchNew)->Arg(0)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchRepeated)->Arg(0)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
