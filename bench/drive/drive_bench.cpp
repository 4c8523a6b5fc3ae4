// The cloud drive's throughput, next to plain tools on the same machine:
// - importing a large file (copy and SHA-256 in one pass) against `cp` followed by `sha256sum` (goal ≥ 1×);
// - a folder import of 400 files (256 KiB to 15 MiB) against `cp -r` followed by `sha256sum`;
// - the LAN file server with 1 and 32 curl clients on a 100 MiB file: MB/s and CPU seconds per GB of each
//   server, against Python's http.server and a Node fs.createReadStream server, interleaved over rounds;
// - drive_list_files at 100,000 rows: p50/p99 of a deep page and of a keyword search;
// - a rescan of 10,000 files: run time, and the longest wait of a catalogue query made meanwhile.
// Run by hand: build/bench/drive/bench_drive [--gib 1] [--rounds 5] [--only import|folder|lan|catalogue]
#include "commands/cloud_drive/drive_catalogue.hpp"
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/drive_rescan.hpp"
#include "commands/cloud_drive/lan_file_server.hpp"
#include "db/drive_state.hpp"
#include "support/runtime.hpp"
#include "lan_peer.hpp"
#include "temp_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vornale;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts all threads of this process but not its children, so the curl clients, which run as
// separate processes, do not weigh on the LAN server's figure.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A failing command is reported on stderr, yet its time is still returned and used. Look at stderr
// before trusting a figure.
double timed_shell(const std::string& command) {
  const auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(t);
}

// Random bytes keep a file system from gaining by compression or sparse blocks. The path stands in
// single quotes, so it must not contain one itself.
void make_file(const fs::path& p, std::uint64_t bytes) {
  timed_shell("head -c " + std::to_string(bytes) + " /dev/urandom > '" + p.string() + "'");
}

// Ends the whole program when the store cannot be opened, so callers never get a null pointer.
std::shared_ptr<DriveState> open_drive(const fs::path& root) {
  auto store = drive_store_open(root);
  if (!store) {
    std::fprintf(stderr, "drive: %s\n", store.error().c_str());
    std::exit(1);
  }
  return std::make_shared<DriveState>(std::move(*store));
}

// Both sides read the same cached source, and the tools' copy is deleted before the import starts,
// so the two copies never take up disk space together.
void bench_import(const fs::path& dir, std::uint64_t bytes) {
  const fs::path src = dir / "big.bin";
  make_file(src, bytes);
  timed_shell("cat '" + src.string() + "' > /dev/null");  // warm the page cache for both sides
  const double tools = timed_shell("cp '" + src.string() + "' '" + (dir / "copy.bin").string() + "' && sha256sum '" +
                                   (dir / "copy.bin").string() + "' > /dev/null");
  fs::remove(dir / "copy.bin");
  auto drive = open_drive(dir / "drive");
  // The clock starts after the drive is open, so creating its store is not counted as import time.
  const auto t = Clock::now();
  auto r = drive_upload_files(*drive, {src.string()}, nullptr, [](const fs::path&) { return std::nullopt; });
  const double ours = seconds_since(t);
  if (!r) std::fprintf(stderr, "import: %s\n", r.error().c_str());
  const double mb = static_cast<double>(bytes) / 1e6;
  // The ratio divides the tools' seconds by ours, so above 1 the import is faster: 4 s against 2 s
  // prints 2.00x. MB means 1,000,000 bytes here, so 1 GiB shows as 1074 MB.
  std::printf("import %.0f MB: %.0f MB/s; cp+sha256sum %.0f MB/s; ratio %.2fx (goal >= 1x)\n", mb, mb / ours, mb / tools,
              tools / ours);
  fs::remove(src);
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

// Takes a copy, because sorting must not disturb the order of the caller's samples. With an even
// count the median is the upper of the middle two: of four values, the third smallest. No samples
// give three zeros.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Joins the three figures with slashes: {3, 1, 2} with "%.0f" gives "1/2/3". The format must take
// exactly one double.
std::string spread_text(const std::vector<double>& v, const char* format) {
  const Spread s = spread(v);
  char buf[128];
  std::string out;
  for (const double x : {s.min, s.median, s.max}) {
    std::snprintf(buf, sizeof buf, format, x);
    out += (out.empty() ? "" : "/") + std::string(buf);
  }
  return out;
}

// The 1-minute load average: the machine is shared, so every figure comes with it.
double load_average() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    // A file that cannot be read or parsed counts as load 0 and does not stop the benchmark.
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// User plus system CPU seconds of another process, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  // Reading one byte less than the zeroed buffer holds leaves a terminating null for strrchr and
  // sscanf.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (!p || n == 0) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 3 to 15 after the name: state, 10 numbers, utime, stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. The total runs
  // from the start of the process, so callers subtract two readings.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A comparison server: `argv` with its standard output in `out`, standard error dropped.
pid_t spawn_server(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants a null-terminated array of char pointers. They point into `argv`, which
  // outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The first argument must be a full path, since posix_spawn does not search PATH. For node that
  // is /usr/bin/env, which replaces itself with node, so the returned pid is node's own and serves
  // for both the CPU reading and the signal at the end.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The first number after `marker` in `out`, waiting up to 30 s for the server to print it.
std::string wait_for_port(const fs::path& out, const std::string& marker) {
  for (int i = 0; i < 600; ++i) {
    const std::string text = test::read_file(out);
    // An empty marker matches at position 0, so the output must then begin with the number.
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      const std::size_t digits = at + marker.size();
      const std::size_t stop = text.find_first_not_of("0123456789", digits);
      // A character has to follow the digits, so a half-written line is not taken for the whole
      // port: "80" waits until "8080" and its line end are there. From "port 43210 (" with the
      // marker " port " comes "43210".
      if (stop != std::string::npos && stop > digits) return text.substr(digits, stop - digits);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Bytes and seconds of one measurement, summed over its downloads. They are doubles, which hold
// these byte counts exactly, so the caller may compare them with ==.
struct Trial {
  double bytes = 0;
  double seconds = 0;
};

// One client: four downloads in turn, timed by curl itself (its process start would weigh on a 100 MiB transfer).
// Many clients: all at once, timed from the first start to the last end.
Trial curl_trial(const std::string& url, int clients) {
  Trial t;
  if (clients == 1) {
    const std::string out = test::run_capture(
        "for i in 1 2 3 4; do curl -s -o /dev/null -w '%{size_download} %{time_total}\\n' '" + url + "'; done");
    std::istringstream lines(out);
    double bytes = 0, seconds = 0;
    // Each line holds the size and time of one download. A curl that fails still prints its line,
    // and the missing bytes show up in the caller's check.
    while (lines >> bytes >> seconds) {
      t.bytes += bytes;
      t.seconds += seconds;
    }
    return t;
  }
  const auto start = Clock::now();
  const std::string out = test::run_capture("for i in $(seq " + std::to_string(clients) +
                                            "); do curl -s -o /dev/null -w '%{size_download}\\n' '" + url +
                                            "' & done; wait");
  // The shell returns only after `wait`, so the time runs to the end of the slowest client and
  // includes starting the curl processes.
  t.seconds = seconds_since(start);
  std::istringstream lines(out);
  double bytes = 0;
  while (lines >> bytes) t.bytes += bytes;
  return t;
}

// `cpu_seconds` returns a running total for the process that serves the file; the benchmark reads
// it before and after a trial.
struct LanPeer {
  std::string name;
  std::string url;
  std::function<double()> cpu_seconds;
};

// The LAN file server beside Python's http.server and a Node fs.createReadStream server, all three serving the
// same 100 MiB file from the page cache, taken in turn (the order rotating each round).
void bench_lan(const fs::path& dir, int rounds) {
  const std::uint64_t bytes = 100ull << 20;
  const fs::path served = dir / "served";
  fs::create_directories(served);
  const fs::path file = served / "served.bin";
  make_file(file, bytes);
  timed_shell("cat '" + file.string() + "' > /dev/null");
  lan_server_configure(LanServerConfig{"127.0.0.1", 17890, 17909});
  // The server is started by a coroutine on the global runtime while this thread waits on the
  // future. A failed start arrives as a null pointer, so the wait ends either way. The captured
  // locals stay alive because the function does not go on before the value is set.
  std::promise<std::shared_ptr<ServedFile>> promised;
  Runtime::global().spawn([&]() -> boost::asio::awaitable<void> {
    auto op = lan_serve_file(file.string(), "served.apk");
    auto r = co_await std::move(op);
    promised.set_value(r ? *r : nullptr);
  });
  auto handle = promised.get_future().get();
  if (!handle) {
    std::fprintf(stderr, "lan server did not start\n");
    return;
  }

  const std::string script = fs::path(DRIVE_BENCH_DIR) / "node_file_server.mjs";
  const pid_t node = spawn_server({"/usr/bin/env", "node", script, file.string()}, dir / "node.out");
  // With -u Python writes its start line at once; into a file it would otherwise be buffered and
  // wait_for_port would not see it. Port 0 lets the system pick a free one, which is why the port
  // must be read from the output.
  const pid_t python = spawn_server(
      {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.string()},
      dir / "python.out");
  const std::string node_port = wait_for_port(dir / "node.out", "");
  const std::string python_port = wait_for_port(dir / "python.out", " port ");
  // One missing server skips every round, since the ratios need all three. The loop at the end
  // still stops the one that did start.
  if (node < 0 || python < 0 || node_port.empty() || python_port.empty()) {
    std::fprintf(stderr, "a comparison server did not start: node printed '%s', python '%s'\n",
                 test::read_file(dir / "node.out").c_str(), test::read_file(dir / "python.out").c_str());
  } else {
    // The order is relied on below: the ratios take index 0 as the LAN server, 1 as Python and 2
    // as node.
    const LanPeer peers[] = {
        {"lan server", served_file_url("127.0.0.1", *handle), own_cpu_seconds},
        {"python", "http://127.0.0.1:" + python_port + "/served.bin", [python] { return process_cpu_seconds(python); }},
        {"node", "http://127.0.0.1:" + node_port + "/x", [node] { return process_cpu_seconds(node); }},
    };
    constexpr std::size_t PEERS = std::size(peers);
    for (const int clients : {1, 32}) {
      std::vector<double> mbps[PEERS], cpu_per_gb[PEERS], ratio, cpu_ratio, load;
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < PEERS; ++k) {
          // Round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so no server always goes first or last.
          // Results are stored under the server's own index, whatever its turn.
          const std::size_t i = (static_cast<std::size_t>(round) + k) % PEERS;
          load.push_back(load_average());
          const double cpu0 = peers[i].cpu_seconds();
          const Trial t = curl_trial(peers[i].url, clients);
          const double cpu = peers[i].cpu_seconds() - cpu0;
          // A single client fetches the file four times, 419,430,400 bytes; 32 clients fetch it
          // once each, 3,355,443,200 bytes.
          const double expected = static_cast<double>(bytes) * clients * (clients == 1 ? 4 : 1);
          // A short transfer is reported, but its figures still enter the samples, so a message
          // here casts doubt on that round.
          if (t.bytes != expected) {
            std::fprintf(stderr, "%s: %.0f of %.0f bytes arrived\n", peers[i].name.c_str(), t.bytes, expected);
          }
          mbps[i].push_back(t.bytes / 1e6 / t.seconds);
          cpu_per_gb[i].push_back(cpu / (t.bytes / 1e9));
        }
        // Ratios compare trials of the same round, so a change in machine load between rounds
        // affects them less than comparing the medians would. back() is right because each server
        // adds exactly one sample a round.
        ratio.push_back(mbps[0].back() / std::max(mbps[1].back(), mbps[2].back()));
        cpu_ratio.push_back(cpu_per_gb[0].back() / cpu_per_gb[2].back());
      }
      std::printf("lan file server, %d curl client(s) x 100 MiB, %d rounds, min/median/max; 1-min load %s on %ld CPUs\n",
                  clients, rounds, spread_text(load, "%.1f").c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
      for (std::size_t i = 0; i < PEERS; ++i) {
        std::printf("  %-10s %s MB/s, %s CPU s/GB\n", peers[i].name.c_str(), spread_text(mbps[i], "%.0f").c_str(),
                    spread_text(cpu_per_gb[i], "%.2f").c_str());
      }
      std::printf("  throughput / faster of python and node: %s (goal >= 1.0x); CPU per GB / node's: %s (goal <= 1.0x)\n",
                  spread_text(ratio, "%.2fx").c_str(), spread_text(cpu_ratio, "%.2fx").c_str());
      std::fflush(stdout);
    }
  }
  for (const pid_t pid : {node, python}) {
    // The check matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then collects the stopped server so that no zombie is left.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The served file's handle is given up before the file is deleted.
  handle.reset();
  fs::remove_all(served);
}

// A folder import: 400 files from 256 KiB to 15 MiB (log-uniform, so most are small), in a few sub-folders,
// against `cp -r` followed by `sha256sum` of the copies; fresh targets each round, dirty pages written out first.
void bench_import_folder(const fs::path& dir, int rounds) {
  constexpr int FILES = 400;
  constexpr double SMALLEST = 256.0 * 1024, LARGEST = 15.0 * 1024 * 1024;
  const fs::path src = dir / "import-folder";
  // The fixed seed gives the same sizes and contents on every run, so results can be compared
  // between builds.
  std::mt19937_64 rng(57);
  // The extra 4,096 bytes leave room for the shifted starts below: the last file begins at 399 * 8
  // = 3,192 and may be almost 15 MiB long.
  std::vector<char> block(static_cast<std::size_t>(LARGEST) + 4096);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(block.data() + i, &x, 8);
  }
  static const char* const EXTS[] = {".bin", ".zip", ".dat", ".pdf", ".txt"};
  double total = 0;
  for (int i = 0; i < FILES; ++i) {
    // The limits are a factor of 60 apart, so a draw of 0 gives 256 KiB, 0.5 gives about 1.9 MiB
    // and a draw near 1 almost 15 MiB. Half of the files are thus expected to be under 2 MiB.
    const double size = SMALLEST * std::pow(LARGEST / SMALLEST, std::uniform_real_distribution<double>(0, 1)(rng));
    const fs::path p = src / ("part-" + std::to_string(i % 8)) / ("file-" + std::to_string(i) + EXTS[i % 5]);
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    const std::size_t offset = static_cast<std::size_t>(i) * 8;  // a different start keeps every file distinct
    std::fwrite(block.data() + offset, 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    // Cast to whole bytes first, as in the fwrite, so that the total matches what was written.
    total += static_cast<double>(static_cast<std::size_t>(size));
  }
  // Reads every file once, so both sides start with the source in the page cache.
  timed_shell("find '" + src.string() + "' -type f -exec cat {} + > /dev/null");
  std::vector<double> ours, tools, ratio, load;
  for (int round = 0; round < rounds; ++round) {
    const fs::path copy = dir / "import-copy";
    const fs::path root = dir / "import-drive";
    // sync runs before the clock starts, so writes left over from the other side are not charged
    // to this one. The copy is removed afterwards, outside the timing; if it stayed, the next cp
    // -r would copy into it under another path.
    auto run_tools = [&] {
      timed_shell("sync");
      load.push_back(load_average());
      tools.push_back(timed_shell("cp -r '" + src.string() + "' '" + copy.string() + "' && find '" + copy.string() +
                                  "' -type f -exec sha256sum {} + > /dev/null"));
      fs::remove_all(copy);
    };
    auto run_ours = [&] {
      timed_shell("sync");
      load.push_back(load_average());
      auto drive = open_drive(root);
      const auto t = Clock::now();
      auto r = drive_upload_files(*drive, {src.string()}, nullptr, [](const fs::path&) { return std::nullopt; });
      ours.push_back(seconds_since(t));
      if (!r) std::fprintf(stderr, "folder import: %s\n", r.error().c_str());
      // A successful call is not enough, because every file has an outcome with an error of its
      // own. The import counts as complete only with 400 outcomes and no error among them.
      if (r && (r->size() != FILES || std::any_of(r->begin(), r->end(), [](auto& o) { return o.error.has_value(); }))) {
        std::fprintf(stderr, "folder import: %zu outcomes, some failed\n", r->size());
      }
      // The drive is let go before its folder is deleted, so the next round opens a new, empty
      // one.
      drive.reset();
      fs::remove_all(root);
    };
    // The sides swap places every round, so neither always profits from going second.
    if (round % 2 == 0) {
      run_tools();
      run_ours();
    } else {
      run_ours();
      run_tools();
    }
    ratio.push_back(tools.back() / ours.back());
  }
  std::vector<double> ours_mbps, tools_mbps;
  for (const double s : ours) ours_mbps.push_back(total / 1e6 / s);
  for (const double s : tools) tools_mbps.push_back(total / 1e6 / s);
  std::printf("folder import, %d files, %.0f MB, %d rounds, min/median/max; 1-min load %s\n", FILES, total / 1e6, rounds,
              spread_text(load, "%.1f").c_str());
  std::printf("  drive import %s MB/s; cp -r + sha256sum %s MB/s; ratio %s (goal: keep >= 1.7x)\n",
              spread_text(ours_mbps, "%.0f").c_str(), spread_text(tools_mbps, "%.0f").c_str(),
              spread_text(ratio, "%.2fx").c_str());
  std::fflush(stdout);
  fs::remove_all(src);
}

// Measures list queries on a catalogue filled directly by SQL, then a rescan of files placed on
// disk by hand. The two parts use separate drives, so the 100,000 rows do not slow the rescan.
void bench_catalogue(const fs::path& dir) {
  auto drive = open_drive(dir / "catalogue");
  {
    // The lock lives only in this block. It must be released before the timed queries use the same
    // store.
    auto lock = drive->store.lock();
    auto& db = (*lock)->db;
    (void)db.exec("BEGIN");
    // These are rows alone, with no files behind them, which is enough for listing. The name and
    // the timestamp are each bound once and used for two columns.
    auto st = db.prepare(
        "INSERT INTO drive_file(id, original_name, name, ext, category, size, storage_path, status, created_at, updated_at)"
        " VALUES (?1, ?2, ?2, 'txt', 'document', 1, ?3, 'ready', ?4, ?4)");
    for (int i = 0; i < 100000; ++i) {
      st->reset();
      const std::string id = "id-" + std::to_string(i);
      char when[32];
      // Spreads the rows over 28 days and the whole clock, so sorting by time has real work: row
      // 3,661 gets "2024-01-22 01:01:01".
      std::snprintf(when, sizeof when, "2024-01-%02d %02d:%02d:%02d", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
      (void)st->bind(1, id).bind(2, "file " + std::to_string(i) + ".txt").bind(3, "files/document/" + id + ".txt")
          .bind(4, std::string(when)).run();
    }
    (void)db.exec("COMMIT");
  }
  // Sorts a copy and rounds the index down: of 200 samples, p50 is index 99 and p99 is index 197,
  // the third slowest. The list must not be empty, as size() - 1 would wrap around.
  auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
  };
  // At 60 rows a page, page 1500 lies about 90,000 rows into the list, so it shows the cost of
  // skipping rows. The text "777" occurs in 280 of the 100,000 names.
  for (const auto& [label, query] : {std::pair{"deep page", DriveListQuery{std::nullopt, std::nullopt, std::nullopt, 1500, 60}},
                                     std::pair{"keyword", DriveListQuery{std::nullopt, std::string("777"), std::nullopt, 1, 60}}}) {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto t = Clock::now();
      auto r = drive_list_files(*drive, query);
      ms.push_back(seconds_since(t) * 1e3);
      if (!r) std::fprintf(stderr, "list: %s\n", r.error().c_str());
    }
    std::printf("drive_list_files at 100k rows, %s: p50 %.2f ms, p99 %.2f ms\n", label, percentile(ms, 0.5), percentile(ms, 0.99));
  }

  // 10,000 hand-copied files, then a rescan while a catalogue query runs every 20 ms.
  auto scanned = open_drive(dir / "rescan");
  // The files are written straight into the drive's folder without catalogue rows, so the rescan
  // has to discover every one of them.
  for (int i = 0; i < 10000; ++i) {
    const fs::path p = dir / "rescan" / "files" / "document" / "2024" / "01" / ("hand-" + std::to_string(i) + ".txt");
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
  std::atomic<bool> running{true};
  // A plain double is enough: only the reader thread writes it, and this thread reads it after
  // join().
  double longest = 0;
  std::thread reader([&] {
    while (running) {
      const auto t = Clock::now();
      (void)drive_list_files(*scanned, DriveListQuery{});
      longest = std::max(longest, seconds_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t = Clock::now();
  auto r = drive_rescan(*scanned, nullptr);
  const double took = seconds_since(t);
  // Cleared after the scan's time is taken and before join(), which would otherwise wait for ever.
  // The reader may still sleep for up to about 20 ms, and that must not count as scan time.
  running = false;
  reader.join();
  if (!r) std::fprintf(stderr, "rescan: %s\n", r.error().c_str());
  std::printf("rescan of 10,000 files: %.2f s; longest catalogue query meanwhile %.2f s\n", took, longest);
}

}  // namespace

int main(int argc, char** argv) {
  double gib = 1;
  int rounds = 5;
  std::string only;  // one of: import, folder, lan, catalogue
  // Each option needs a value after it, so one standing last is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--gib") gib = std::atof(argv[i + 1]);
    // Text that is not a number becomes 0 and is raised to one round, so the interleaved parts
    // have at least one sample.
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    // The value is not checked here: a name that matches none of the parts below runs nothing and
    // still exits with 0.
    if (arg == "--only") only = argv[i + 1];
  }
  // All parts work in sub-folders of this one folder, which lives until main returns.
  vornale::test::TempFolder dir;
  // A fraction works too: 0.5 gives 536,870,912 bytes.
  if (only.empty() || only == "import") bench_import(dir.path(), static_cast<std::uint64_t>(gib * (1ull << 30)));
  if (only.empty() || only == "folder") bench_import_folder(dir.path(), rounds);
  if (only.empty() || only == "lan") bench_lan(dir.path(), rounds);
  if (only.empty() || only == "catalogue") bench_catalogue(dir.path());
  return 0;
}
