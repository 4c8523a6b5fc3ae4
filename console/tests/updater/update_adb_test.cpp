// The updater stops Debian's adb server (on this test's own port) once an update is found, before the
// download, and leaves it running when the release service offers none or the program's folder cannot be
// replaced.
#include "commands/updater/update_install.hpp"
#include "stream/adb/adb_locate.hpp"
#include "stream/sim_harness.hpp"
#include "support/self_install.hpp"
#include "updater/updater_fixtures.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

bool wait_port(int port, bool open) {
  for (int i = 0; i < 200; ++i) {
    if (port_open(port) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(UpdateAdb, StoppedOnceAnUpdateIsFoundAndNotOtherwise) {
  if (!testing::sim_available()) GTEST_SKIP() << "simulator not available";
  testing::Sim sim;
  const auto service = sim.call("POST", "/releases", nlohmann::json::object());
  ASSERT_TRUE(service.contains("base"));
  ::setenv("SSL_CERT_FILE", service["caFile"].get<std::string>().c_str(), 1);
  const int port = testing::free_port();
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("ADB", "/usr/bin/adb", 1);
  test::ScratchDir dir;
  const fs::path install = dir.path / "app";
  test::write_file(install / "vornale-console", "old", 0755);
  test::write_file(install / INSTALL_MARKER, "");
  record_install_location(install / "vornale-console");

  UpdaterHost host;
  host.version = "0.1.7";
  host.pubkey = service["publicKey"];
  InstallHooks hooks;
  hooks.load_settings = [] {
    UpdaterSettings s;
    s.channel = "stable";
    s.install_id = "adb-test";
    return s;
  };
  hooks.stop_adb = [] { adb_stop_for_swap(std::nullopt, "before-update-install", true); };
  const auto run_install = [&] { return test::run(updater_download_and_install(hooks, host, service["base"].get<std::string>(), nullptr)); };

  ASSERT_EQ(std::system("/usr/bin/adb start-server >/dev/null 2>&1"), 0);
  ASSERT_TRUE(wait_port(port, true));
  sim.call("POST", "/releases/release", {{"version", "0.1.8"}, {"files", {{{"name", INSTALL_MARKER}, {"data", ""}}}}});
  sim.call("POST", "/releases/knobs", {{"route", "manifest"}, {"offerRunning", true}});
  auto none = run_install();
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["message"], "服务端没有可用的更新包（可能刚被撤回）");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(port_open(port));

  // An update is offered but the program's folder cannot be replaced: refused with the server left running (the
  // stop's trace line is written when the stop starts).
  sim.call("POST", "/releases/knobs", {{"route", "manifest"}});
  fs::remove(install / INSTALL_MARKER);
  ::testing::internal::CaptureStderr();
  auto refused = run_install();
  const std::string refused_trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["message"], "安装失败：当前程序不在可替换的安装目录中（" + install.string() + "）");
  EXPECT_EQ(refused_trace.find("before-update-install"), std::string::npos) << refused_trace;
  EXPECT_TRUE(port_open(port));
  test::write_file(install / INSTALL_MARKER, "");

  // The download then fails (a 404 package): adb stays stopped all the same.
  sim.call("POST", "/releases/knobs", {{"route", "package"}, {"status", 404}});
  ::testing::internal::CaptureStderr();
  auto failed = run_install();
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_NE(trace.find("adb_stop_for_swap reason=before-update-install hard=true\nupdater_install_start from=0.1.7 to=0.1.8"),
            std::string::npos)
      << trace;
  EXPECT_TRUE(wait_port(port, false));
  std::system("/usr/bin/adb kill-server >/dev/null 2>&1");
}

}  // namespace
}  // namespace vornale
