// The cloud drive's throughput, next to plain tools on the same machine:
// - importing a large file (copy and SHA-256 in one pass) against `cp` followed by `sha256sum` (goal ≥ 1×);
// - the LAN file server with 1 and 32 curl clients on a 100 MiB file: MB/s and the server's CPU seconds,
//   against a Node fs.createReadStream server;
// - drive_list_files at 100,000 rows: p50/p99 of a deep page and of a keyword search;
// - a rescan of 10,000 files: run time, and the longest wait of a catalogue query made meanwhile.
// Run by hand: build/bench/drive/bench_drive [--gib 1]
#include "commands/cloud_drive/drive_catalogue.hpp"
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/drive_rescan.hpp"
#include "commands/cloud_drive/lan_file_server.hpp"
#include "db/drive_state.hpp"
#include "support/runtime.hpp"
#include "temp_folder.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vornale;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double timed_shell(const std::string& command) {
  const auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(t);
}

void make_file(const fs::path& p, std::uint64_t bytes) {
  timed_shell("head -c " + std::to_string(bytes) + " /dev/urandom > '" + p.string() + "'");
}

std::shared_ptr<DriveState> open_drive(const fs::path& root) {
  auto store = drive_store_open(root);
  if (!store) {
    std::fprintf(stderr, "drive: %s\n", store.error().c_str());
    std::exit(1);
  }
  return std::make_shared<DriveState>(std::move(*store));
}

void bench_import(const fs::path& dir, std::uint64_t bytes) {
  const fs::path src = dir / "big.bin";
  make_file(src, bytes);
  timed_shell("cat '" + src.string() + "' > /dev/null");  // warm the page cache for both sides
  const double tools = timed_shell("cp '" + src.string() + "' '" + (dir / "copy.bin").string() + "' && sha256sum '" +
                                   (dir / "copy.bin").string() + "' > /dev/null");
  fs::remove(dir / "copy.bin");
  auto drive = open_drive(dir / "drive");
  const auto t = Clock::now();
  auto r = drive_upload_files(*drive, {src.string()}, nullptr, [](const fs::path&) { return std::nullopt; });
  const double ours = seconds_since(t);
  if (!r) std::fprintf(stderr, "import: %s\n", r.error().c_str());
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("import %.0f MB: %.0f MB/s; cp+sha256sum %.0f MB/s; ratio %.2fx (goal >= 1x)\n", mb, mb / ours, mb / tools,
              tools / ours);
  fs::remove(src);
}

// Wall seconds for `clients` parallel curl downloads of url.
double curl_clients(const std::string& url, int clients) {
  std::string cmd = "for i in $(seq " + std::to_string(clients) + "); do curl -s -o /dev/null '" + url + "' & done; wait";
  return timed_shell(cmd);
}

void bench_lan(const fs::path& dir) {
  const std::uint64_t bytes = 100ull << 20;
  const fs::path file = dir / "served.bin";
  make_file(file, bytes);
  lan_server_configure(LanServerConfig{"127.0.0.1", 17890, 17909});
  std::promise<std::shared_ptr<ServedFile>> served;
  Runtime::global().spawn([&]() -> boost::asio::awaitable<void> {
    auto op = lan_serve_file(file.string(), "served.apk");
    auto r = co_await std::move(op);
    served.set_value(r ? *r : nullptr);
  });
  auto handle = served.get_future().get();
  if (!handle) {
    std::fprintf(stderr, "lan server did not start\n");
    return;
  }
  const std::string url = served_file_url("127.0.0.1", *handle);

  // The Node server, started once.
  const fs::path node_port = dir / "node.port";
  const std::string script = fs::path(__FILE__).parent_path() / "node_file_server.mjs";
  timed_shell("(node '" + script + "' '" + file.string() + "' > '" + node_port.string() + "' & echo $! > '" +
              (dir / "node.pid").string() + "')");
  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::FILE* f = std::fopen(node_port.c_str(), "r");
    char buf[32] = {};
    if (f && std::fgets(buf, sizeof buf, f)) port = std::string(buf).substr(0, std::string(buf).find('\n'));
    if (f) std::fclose(f);
  }
  const std::string node_url = "http://127.0.0.1:" + port + "/x";

  for (int clients : {1, 32}) {
    const double cpu0 = own_cpu_seconds();
    const double ours = curl_clients(url, clients);
    const double ours_cpu = own_cpu_seconds() - cpu0;
    const double node = curl_clients(node_url, clients);
    const double mb = static_cast<double>(bytes) * clients / 1e6;
    std::printf("lan server, %d client(s) x 100 MiB: %.0f MB/s, %.2f s CPU; node %.0f MB/s; ratio %.2fx\n", clients,
                mb / ours, ours_cpu, mb / node, node / ours);
  }
  timed_shell("kill $(cat '" + (dir / "node.pid").string() + "')");
  handle.reset();
  fs::remove(file);
}

void bench_catalogue(const fs::path& dir) {
  auto drive = open_drive(dir / "catalogue");
  {
    auto lock = drive->store.lock();
    auto& db = (*lock)->db;
    (void)db.exec("BEGIN");
    auto st = db.prepare(
        "INSERT INTO drive_file(id, original_name, name, ext, category, size, storage_path, status, created_at, updated_at)"
        " VALUES (?1, ?2, ?2, 'txt', 'document', 1, ?3, 'ready', ?4, ?4)");
    for (int i = 0; i < 100000; ++i) {
      st->reset();
      const std::string id = "id-" + std::to_string(i);
      char when[32];
      std::snprintf(when, sizeof when, "2024-01-%02d %02d:%02d:%02d", 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
      (void)st->bind(1, id).bind(2, "file " + std::to_string(i) + ".txt").bind(3, "files/document/" + id + ".txt")
          .bind(4, std::string(when)).run();
    }
    (void)db.exec("COMMIT");
  }
  auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
  };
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
  for (int i = 0; i < 10000; ++i) {
    const fs::path p = dir / "rescan" / "files" / "document" / "2024" / "01" / ("hand-" + std::to_string(i) + ".txt");
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
  std::atomic<bool> running{true};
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
  running = false;
  reader.join();
  if (!r) std::fprintf(stderr, "rescan: %s\n", r.error().c_str());
  std::printf("rescan of 10,000 files: %.2f s; longest catalogue query meanwhile %.2f s\n", took, longest);
}

}  // namespace

int main(int argc, char** argv) {
  double gib = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--gib") gib = std::atof(argv[i + 1]);
  }
  vornale::test::TempFolder dir;
  bench_import(dir.path(), static_cast<std::uint64_t>(gib * (1ull << 30)));
  bench_lan(dir.path());
  bench_catalogue(dir.path());
  return 0;
}
