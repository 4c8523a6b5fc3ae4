// The device-profile library under load, run by hand (build/bench/commands/bench_profile):
// - profile_list at 100,000 profiles: p99 of a keyword search, of page 1000 and of profile_bucket_stats;
// - importing a 400 MiB pack, as a ratio of `sha256sum` then `cp` on the same file to the import (>= 1 means the
//   import is at least as fast as those two tools one after the other), also with a sync of cp's copy counted;
// - profile_probe of a 20,000-entry pack, as a ratio of its time to `unzip -l` on the same file.
#include "commands/real_profile/profile_import.hpp"
#include "commands/real_profile/profile_listing.hpp"
#include "commands/real_profile/profile_probe.hpp"
#include "db/profile_store.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The lambda initialises a static, so the folder is made on the first call and each later call
// returns the same path. mkdtemp writes the chosen name over the X's in place, hence the non-const
// pattern.
fs::path bench_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "vornale-profile-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return folder;
}

// Runs the pack script on first use only, so the list benchmarks can run without paying for it. A
// throw leaves the static uninitialised, and the next call tries again.
const fs::path& packs() {
  static const fs::path folder = [] {
    const fs::path f = bench_folder() / "packs";
    fs::create_directories(f);
    std::string cmd = "/usr/bin/python3 '";
    cmd += BENCH_PACK_SCRIPT;
    cmd += "' '";
    cmd += f.string();
    cmd += "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_bench_packs.py failed");
    return f;
  }();
  return folder;
}

std::shared_ptr<ProfileLibraryState> open_library(const fs::path& root) {
  auto store = profile_store_open(root);
  if (!store) throw std::runtime_error(store.error());
  return std::make_shared<ProfileLibraryState>(std::move(*store));
}

// 100,000 profiles: parameter sets and packs of Android 7 to 14 with brands, models, tags, notes and uses.
ProfileLibraryState& library_100k() {
  // Built once and shared by the three list benchmarks. Each fetches it before its timed loop, so
  // the fill doesn't count in their figures.
  static const std::shared_ptr<ProfileLibraryState> library = [] {
    auto lib = open_library(bench_folder() / "lib100k");
    auto lock = lib->store.lock();
    sqlite::Connection& db = (*lock)->db;
    // One transaction around all the inserts: without it SQLite would commit each of the 100,000
    // rows on its own.
    if (!db.exec("BEGIN")) throw std::runtime_error("begin");
    // ?1 fills both id and fingerprint, so each row's fingerprint is distinct.
    auto st = db.prepare(
        "INSERT INTO real_profile (id, kind, name, tags, note, source, android_ver, brand, model, use_count, "
        "last_used_at, enabled, created_at, updated_at, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7, "
        "?8, ?9, ?10, ?11, '2024-01-01 00:00:00', '2024-01-01 00:00:00', ?1)");
    const char* brands[] = {"Acme", "Borealis", "Cirrus", "Dynamo", "Ember", "Fjord", "Gale", "Halo"};
    for (int i = 0; i < 100000; ++i) {
      const bool pack = i % 3 == 0;
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      st->reset();
      st->bind(1, "id-" + std::to_string(i)).bind(2, pack ? "v3_pack" : "v2_param");
      st->bind(3, "profile " + std::to_string(i)).bind(4, i % 10 == 0 ? R"(["vip","cn"])" : "[]");
      // Packs get versions 7 to 14, parameter sets 0. Version and brand both follow i % 8, so they
      // go together: i = 9 is a pack of version 8 and brand Borealis.
      st->bind(5, "note " + std::to_string(i % 997)).bind(6, pack ? 7 + i % 8 : 0).bind(7, brands[i % 8]);
      st->bind(8, "Model-" + std::to_string(i % 5000)).bind(9, i % 50);
      // 1 + i % 9 stays within 1 to 9, so the fixed "0" before it gives a two-digit day. Other
      // rows bind null explicitly, because a reset keeps the previous row's bindings.
      if (i % 4 == 0) st->bind(10, "2026-12-0" + std::to_string(1 + i % 9) + " 10:00:00");
      else st->bind_null(10);
      st->bind(11, i % 20 == 0 ? 0 : 1);
      if (!st->run()) throw std::runtime_error("insert");
    }
    if (!db.exec("COMMIT")) throw std::runtime_error("commit");
    return lib;
  }();
  return *library;
}

template <class F>
void run_with_p99(benchmark::State& state, F&& body) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Needs at least one sample. With 100 samples the index is 100 * 99 / 100 = 99, the slowest run;
  // with 200 it is 198, the second slowest.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ProfileListKeyword(benchmark::State& state) {
  ProfileLibraryState& lib = library_100k();
  ListQuery q;
  // Begins 111 of the 5,000 model names (42, 420 to 429, 4200 to 4299), each held by 20 rows:
  // 2,220 rows.
  q.keyword = "Model-42";
  run_with_p99(state, [&] { benchmark::DoNotOptimize(profile_list(lib, q)); });
}
BENCHMARK(BM_ProfileListKeyword)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ProfileListPage1000(benchmark::State& state) {
  ProfileLibraryState& lib = library_100k();
  ListQuery q;
  q.page = 1000;
  q.include_disabled = true;
  run_with_p99(state, [&] { benchmark::DoNotOptimize(profile_list(lib, q)); });
}
BENCHMARK(BM_ProfileListPage1000)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ProfileBucketStats(benchmark::State& state) {
  ProfileLibraryState& lib = library_100k();
  run_with_p99(state, [&] { benchmark::DoNotOptimize(profile_bucket_stats(lib)); });
}
BENCHMARK(BM_ProfileBucketStats)->Iterations(100)->Unit(benchmark::kMillisecond);

// The time includes starting the shell. A failing command throws, so its time never enters a
// ratio.
double seconds_of(const std::string& shell_command) {
  const auto t0 = Clock::now();
  if (std::system(shell_command.c_str()) != 0) throw std::runtime_error(shell_command);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ImportPack400MiB(benchmark::State& state) {
  const fs::path pack = packs() / "big400.zip";
  const fs::path root = bench_folder() / "import";
  auto lib = open_library(root);
  const double mib = static_cast<double>(fs::file_size(pack)) / (1024.0 * 1024.0);
  const std::string copy_target = (bench_folder() / "cp-target.zip").string();
  // With && the time is the sum of both tools, and a failed checksum fails the whole command.
  const std::string tools =
      "sha256sum '" + pack.string() + "' > /dev/null && cp '" + pack.string() + "' '" + copy_target + "'";
  const std::string flush = "sync '" + copy_target + "'";
  double tools_s = 0, flush_s = 0, import_s = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The library is opened once, before the loop, so the previous import's files and rows are
    // cleared here, with timing paused, and the folder is put back.
    fs::remove_all(root / "packs");
    fs::create_directories(root / "packs/v3");
    (void)(*lib->store.lock())->db.exec("DELETE FROM real_profile");
    fs::remove(copy_target);
    // The tools read the pack just before the import does, so the import may find it in the page
    // cache.
    tools_s += seconds_of(tools);
    flush_s += seconds_of(flush);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    ImportDecision d;
    d.path = pack.string();
    d.kind = "v3_pack";
    auto r = profile_import(*lib, {d});
    import_s += std::chrono::duration<double>(Clock::now() - t0).count();
    // Checks the call as a whole first, then the entry for the single decision passed in.
    if (!r || !(*r)[0]["ok"].get<bool>()) state.SkipWithError("import failed");
    ++runs;
  }
  state.counters["import_MBps"] = mib * runs / import_s;
  state.counters["tools_MBps"] = mib * runs / tools_s;
  // Both sums cover the same runs, so they divide directly: 6 s of tools against 4 s of import
  // gives 1.5.
  state.counters["ratio_import_to_tools"] = tools_s / import_s;
  // The import puts its copy on disk before naming it; cp does not, so this one counts a sync of the copy too.
  state.counters["ratio_import_to_tools_synced"] = (tools_s + flush_s) / import_s;
}
BENCHMARK(BM_ImportPack400MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Probe20000Entries(benchmark::State& state) {
  const fs::path pack = packs() / "n20000.zip";
  const std::string unzip = "unzip -l '" + pack.string() + "' > /dev/null";
  double unzip_s = 0, probe_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unzip_s += seconds_of(unzip);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(profile_probe({pack.string()}));
    probe_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["probe_ms"] = probe_s * 1000 / static_cast<double>(state.iterations());
  state.counters["unzip_l_ms"] = unzip_s * 1000 / static_cast<double>(state.iterations());
  // The other way up from the import's ratio: 0.2 s of probing against 0.5 s of unzip gives 0.4,
  // and lower is faster.
  state.counters["ratio_probe_to_unzip"] = probe_s / unzip_s;
}
BENCHMARK(BM_Probe20000Entries)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornale

// Written out rather than using BENCHMARK_MAIN so that the scratch folder can be removed after the
// last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The 100,000-row library is a static and may still be open here; Linux allows its files to be
  // unlinked anyway. With ec, a failed removal doesn't throw.
  std::filesystem::remove_all(vornale::bench_folder(), ec);
  return 0;
}
