// Box transfers against one simulated box, next to the curl command line on the same URLs:
// - a 1 GiB backup download: MB/s of backup_download ÷ MB/s of `curl -o` (goal ≥ 0.9), and the growth of the
//   resident set while it runs (should stay flat);
// - a 1 GiB restore upload: MB/s of backup_import_stream ÷ MB/s of `curl -X POST -T file`;
// - the restore stream's frame cutting: 100,000 frames fed in 1-byte and in 64 KiB pieces, time per frame;
// - model_display_get of a 64 MiB pack with 20,000 entries: time and peak resident set.
// Run by hand: build/bench/transfers/bench_transfers
#include "commands/cloud_backup/import_frames.hpp"
#include "commands/families.hpp"
#include "common/fake_app.hpp"
#include "db/main_db.hpp"
#include "dispatch/dispatcher.hpp"
#include "setup/states/backup_transfers.hpp"
#include "../bench_clock.hpp"
#include "sim_harness.hpp"
#include "transfers/zip_fixtures.hpp"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace {

using vornale::bench::Clock;
using vornale::bench::run_shell;
using vornale::bench::seconds_since;
using vornale::bench::status_kib;
using nlohmann::json;
namespace fs = std::filesystem;
// Printed rates divide this by 1e6, so they are decimal megabytes: 1 GiB is 1073.7 MB, and a 2 s
// transfer shows as 536.9 MB/s.
constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// Turns the dispatcher's reply into a value that main can block on. The "ok " or "error " prefix
// keeps the outcome in the text, and the reports print its first two letters, "ok" or "er".
struct Answer : vornale::Responder {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> text;
  void resolve(std::string t) override { set("ok " + t); }
  void reject(std::string t) override { set("error " + t); }
  void set(std::string t) {
    std::lock_guard l(m);
    text = std::move(t);
    cv.notify_all();
  }
  // The predicate covers a reply that arrives before the wait starts as well as spurious wake-ups.
  std::string wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return text.has_value(); });
    return *text;
  }
};

// Discards progress and frame messages and returns true for each, so the transfers run with their
// channels attached but no receiver's cost in the timings.
struct Drop : vornale::ChannelTransport {
  bool deliver(std::uint32_t, std::uint64_t, std::string) override { return true; }
  void end(std::uint32_t, std::uint64_t) override {}
};


}  // namespace

// The sections run in a fixed order: the import uploads the file that the download section left in
// the temporary folder.
int main() {
  using namespace vornale;
  if (!testing::sim_available()) {
    std::printf("simulator not available\n");
    return 1;
  }
  testing::Sim sim;
  const auto box = sim.call("POST", "/boxes", json::object());
  if (!sim.ok() || !box.contains("ip")) {
    std::printf("simulator did not start\n");
    return 1;
  }
  const std::string ip = box["ip"], base = "http://" + ip + ":8000";
  const auto control = [&](const json& b) { return sim.call("POST", "/boxes/" + ip + "/transfers", b); };
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmp[] = "/tmp/vornale-bench-transfers-XXXXXX";
  const fs::path dir = ::mkdtemp(tmp);

  test::FakeApp app;
  auto db = main_db_open(dir);
  app.states().manage(*db);
  app.states().manage(std::make_shared<BackupTransfers>());
  std::vector<CommandRow> rows;
  for (auto f : {cloud_backup_commands(), model_display_commands()}) rows.insert(rows.end(), f.begin(), f.end());
  const Dispatcher dispatcher(rows);
  // Runs one command through the dispatcher and blocks until its reply, so a clock read before and
  // after the call covers dispatch, the work and the answer. The responder is shared because both
  // the invocation and this function hold it.
  const auto call = [&](const std::string& command, const json& args) {
    auto answer = std::make_shared<Answer>();
    Invoke invoke;
    invoke.command = command;
    invoke.body = args.dump();
    invoke.responder = answer;
    invoke.channels = std::make_shared<Drop>();
    invoke.app = &app;
    dispatcher.dispatch(std::move(invoke));
    return answer->wait();
  };

  // Download.
  control({{"op", "backup"}, {"name", "big.tar"}, {"size", GIB}, {"seed", 9}});
  // curl goes first as the reference and its copy is removed before the console downloads the same
  // backup, so the two 1 GiB files are not on disk together. The URL passes delete=false because
  // the backup is needed again for the second download.
  const double curl_s = run_shell("curl -s --noproxy '*' -o " + (dir / "curl.tar").string() + " '" + base +
                                  "/backup/download?name=big.tar&delete=false'");
  fs::remove(dir / "curl.tar");
  fs::create_directory(dir / "down");
  const long rss_before = status_kib("VmRSS:");
  auto t = Clock::now();
  const std::string down = call("backup_download", {{"host", base}, {"name", "big.tar"}, {"destDir", (dir / "down").string()},
                                                    {"transferId", "b"}, {"onProgress", "__CHANNEL__:1"}});
  const double console_s = seconds_since(t);
  const long rss_after = status_kib("VmRSS:");
  // Both sides move the same number of bytes, so the speed ratio is the inverse ratio of times:
  // curl at 2.0 s and the console at 2.5 s give 0.80.
  std::printf("download 1 GiB: console %.1f MB/s, curl -o %.1f MB/s, ratio %.2f; RSS %ld -> %ld KiB (%s)\n",
              GIB / 1e6 / console_s, GIB / 1e6 / curl_s, curl_s / console_s, rss_before, rss_after,
              down.substr(0, 2).c_str());
  // Both curl and the console upload this file, so it stays until the import has been timed.
  const fs::path package = dir / "down" / "big.tar";

  // Import.
  control({{"op", "importScript"}, {"steps", {{{"text", "data: {\"stage\":\"complete\",\"name\":\"c\"}\n\n"}}}}});
  // `--data-binary @file` reads the whole file into memory first (it fails on 1 GiB): -T streams it.
  const double curl_up = run_shell("curl -s --noproxy '*' -o /dev/null -X POST -H 'Content-Type: application/octet-stream' -T " +
                                   package.string() + " '" + base + "/android/import?filename=big.tar'");
  t = Clock::now();
  const std::string up = call("backup_import_stream", {{"host", base}, {"v2", false}, {"filePath", package.string()},
                                                       {"filename", "big.tar"}, {"options", json::object()},
                                                       {"transferId", "u"}, {"onProgress", "__CHANNEL__:1"},
                                                       {"onFrame", "__CHANNEL__:2"}});
  const double up_s = seconds_since(t);
  std::printf("import 1 GiB: console %.1f MB/s, curl -T %.1f MB/s, ratio %.2f (%s)\n", GIB / 1e6 / up_s,
              GIB / 1e6 / curl_up, curl_up / up_s, up.substr(0, 2).c_str());
  fs::remove(package);

  // Frames.
  std::string stream;
  // The blank line ends each frame. Frames are 55 to 59 bytes long, depending on the digits of i,
  // which makes 5,888,890 bytes in total: 5,888,890 feeds in 1-byte pieces but only 90 in 64 KiB
  // pieces.
  for (int i = 0; i < 100000; ++i) stream += "event: progress\ndata: {\"stage\":\"restoring\",\"msg\":\"" + std::to_string(i) + "\"}\n\n";
  for (std::size_t piece : {std::size_t(1), std::size_t(64 * 1024)}) {
    // A new parser for each piece size keeps state left by one run out of the next.
    ImportFrames frames;
    std::vector<std::string> out;
    t = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      out.clear();
      (void)frames.feed(std::string_view(stream).substr(at, piece), out);
    }
    std::printf("frames in %zu-byte pieces: %.0f ns per frame\n", piece, seconds_since(t) * 1e9 / 100000);
  }

  // Pack.
  std::vector<test::ZipEntry> entries;
  // Sets aside 160 bytes per entry out of 64 MiB and shares the rest among the 19,999 filler
  // entries: (67,108,864 - 3,200,000) / 19,999 gives 3195 bytes each, rounded down.
  const std::size_t pad = (64u * 1024 * 1024 - 20000u * 160u) / 19999u;
  for (int i = 0; i < 19999; ++i) entries.push_back({"files/f" + std::to_string(i), std::string(pad, 'p'), true});
  // Added last, as entry 20,000, so a reader that walks the entries in order passes all the filler
  // first.
  entries.push_back({"display.json", R"({"getRealMetrics":{"widthPixels":720,"heightPixels":1280,"densityDpi":320}})", true});
  {
    // The temporary stream closes at the end of this statement, so the archive is complete on disk
    // before the simulator is given its path.
    std::ofstream(dir / "pack.zip", std::ios::binary) << test::make_zip(entries);
  }
  entries.clear();
  control({{"op", "pack"}, {"name", "com.bench"}, {"file", (dir / "pack.zip").string()}});
  t = Clock::now();
  const std::string shown = call("model_display_get", {{"hostIp", ip}, {"hostPort", 8000}, {"pkgName", "com.bench"}, {"refresh", true}});
  // VmHWM is the peak since the process started, so it also covers the earlier sections and the
  // building of the archive.
  std::printf("model_display_get of a %ju-byte pack, 20,000 entries: %.0f ms, peak RSS %ld KiB (%s)\n",
              static_cast<std::uintmax_t>(fs::file_size(dir / "pack.zip")), seconds_since(t) * 1e3,
              status_kib("VmHWM:"), shown.substr(0, 2).c_str());
  fs::remove_all(dir);
  return 0;
}
