// The self-update of a 256 MiB package from the simulated release service over loopback HTTPS: download,
// signature check, unpacking and the folder swap, against `curl -so` of the same package plus `minisign -Vm`
// of it (time ratio), and the growth of the peak resident set meanwhile (the package is streamed to disk, so
// it should stay at a few MiB).
#include "commands/updater/update_install.hpp"
#include "support/runtime.hpp"
#include "support/self_install.hpp"
#include "../bench_clock.hpp"
#include "sim_harness.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using vornale::bench::Clock;
using vornale::bench::run_shell;
using vornale::bench::seconds_since;
using vornale::bench::status_kib;
using json = nlohmann::json;
constexpr long PACKAGE = 256L * 1024 * 1024;


void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

int main() {
  using namespace vornale;
  if (!testing::sim_available()) {
    std::printf("simulator not available\n");
    return 1;
  }
  testing::Sim sim;
  const auto service = sim.call("POST", "/releases", json::object());
  if (!sim.ok() || !service.contains("base")) {
    std::printf("simulator did not start\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", service["caFile"].get<std::string>().c_str(), 1);
  char tmp[] = "/tmp/vornale-bench-update-XXXXXX";
  const fs::path dir = ::mkdtemp(tmp);
  const fs::path install = dir / "app";
  fs::create_directories(install);
  // A throwaway install with an old executable and the marker file. Its path is the one recorded
  // as the install location, so the update is aimed at this folder and not at the bench's own.
  write_text(install / "vornale-console", "old");
  write_text(install / INSTALL_MARKER, "");
  record_install_location(install / "vornale-console");

  // The version is above the 0.1.7 that the host reports below, so there is an update to install.
  // The padding gives the package its size; the listed files are tiny.
  const auto published = sim.call("POST", "/releases/release",
                                  {{"version", "0.1.8"}, {"padBytes", PACKAGE},
                                   {"files", {{{"name", "vornale-console"}, {"data", "new"}, {"mode", 0755}}, {{"name", INSTALL_MARKER}, {"data", ""}}}}});
  const std::string base = service["base"];
  const std::string url = base + "vornale/app/update/package/" + std::to_string(published["id"].get<int>()) + ".zip";

  // The reference: curl to a file, then minisign on it.
  write_text(dir / "sim.pub", service["publicKeyText"].get<std::string>());
  const double curl_s = run_shell("curl -so " + (dir / "p.zip").string() + " --cacert " + service["caFile"].get<std::string>() + " '" + url + "'");
  run_shell("curl -so " + (dir / "manifest.json").string() + " --cacert " +
                                     service["caFile"].get<std::string>() + " '" + base +
                                     "vornale/app/update/manifest?platform=linux&arch=x86_64&current_version=0.1.7&channel=stable&uid=b'");
  std::ifstream mf(dir / "manifest.json");
  const auto manifest = json::parse(mf);
  // The manifest carries the signature in base64. Decoded into p.zip.minisig, it has the name
  // minisign looks for by default beside p.zip.
  const std::string sig_b64 = manifest["platforms"]["linux-x86_64"]["signature"];
  run_shell("printf %s '" + sig_b64 + "' | base64 -d > " + (dir / "p.zip.minisig").string());
  // Timed apart from the download and added to it later, since the reference does the two steps
  // one after the other.
  const double verify_s = run_shell("minisign -Vqm " + (dir / "p.zip").string() + " -p " + (dir / "sim.pub").string());
  fs::remove(dir / "p.zip");

  UpdaterHost host;
  host.version = "0.1.7";
  host.pubkey = service["publicKey"];
  InstallHooks hooks;
  // The channel matches the one in the manifest request above, so both sides ask for the same
  // release.
  hooks.load_settings = [] {
    UpdaterSettings s;
    s.channel = "stable";
    s.install_id = "bench";
    return s;
  };
  // VmHWM never falls, so the difference shows only what the update adds above the highest point
  // reached before it.
  const long peak_before = status_kib("VmHWM:");
  const auto t = Clock::now();
  std::promise<std::string> done;
  // The coroutine uses hooks, host, base and done by reference. They stay alive because main
  // blocks on the future until the result is set.
  Runtime::global().spawn([&]() -> boost::asio::awaitable<void> {
    auto op = updater_download_and_install(hooks, host, base, nullptr);
    auto r = co_await std::move(op);
    // A failed update also fulfils the promise, with an "error " text, so main wakes up and prints
    // the reason.
    done.set_value(r ? r->dump() : "error " + r.error());
  });
  const std::string reply = done.get_future().get();
  const double console_s = seconds_since(t);
  const long peak_after = status_kib("VmHWM:");
  // Above 1 the console is slower: 1.8 s against 1.0 s of curl plus 0.5 s of minisign gives 1.20,
  // although the console's time also includes unpacking and the swap.
  std::printf("update of 256 MiB: console %.2f s (download, verify, unpack, swap); curl -so + minisign -Vm %.2f s; ratio %.2f\n",
              console_s, curl_s + verify_s, console_s / (curl_s + verify_s));
  std::printf("peak RSS %ld -> %ld KiB (+%ld KiB); reply %s\n", peak_before, peak_after, peak_after - peak_before, reply.c_str());
  // With an error code, a failed clean-up does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
