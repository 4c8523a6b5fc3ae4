// The update check, the download and install, and the release notes against the simulated release service
// (HTTPS with the simulator's test CA), with the install folder in a temporary folder.
#include "commands/updater/update_changelog.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/updater/update_install.hpp"
#include "dispatch/channel.hpp"
#include "http/http_client.hpp"
#include "support/base64.hpp"
#include "support/self_install.hpp"
#include "updater/updater_fixtures.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <mutex>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

struct ReleaseSim {
  testing::Sim sim;
  nlohmann::json service;  // {base, caFile, publicKey, publicKeyText}
  test::ScratchDir scratch;
  fs::path install;  // the install folder of every test here
  std::shared_ptr<AliasDb> db;
};

ReleaseSim* g_sim = nullptr;

class ReleaseSimEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!testing::sim_available()) return;
    auto s = std::make_unique<ReleaseSim>();
    if (!s->sim.ok()) return;
    s->service = s->sim.call("POST", "/releases", nlohmann::json::object());
    if (!s->service.contains("base")) return;
    ::setenv("SSL_CERT_FILE", s->service["caFile"].get<std::string>().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    s->install = s->scratch.path / "app";
    record_install_location(s->install / "vornale-console");
    fs::create_directories(s->scratch.path / "data");
    s->db = test::open_main_db(s->scratch.path / "data");
    g_sim = s.release();
  }
  void TearDown() override {
    delete g_sim;
    g_sim = nullptr;
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ReleaseSimEnvironment);

class UpdateSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_sim) GTEST_SKIP() << "simulator not available";
    s = g_sim;
    s->sim.call("DELETE", "/releases");
    requests();
    {
      auto lock = s->db->db.lock();
      ASSERT_TRUE((*lock)->exec("DELETE FROM updater_setting"));
    }
    fs::remove_all(s->install);
    fs::remove_all(s->install.string() + ".previous");
    test::write_file(s->install / "vornale-console", "old program", 0755);
    test::write_file(s->install / "resources/old.txt", "old resource");
    test::write_file(s->install / INSTALL_MARKER, "");
    host.version = "0.1.7";
    host.pubkey = s->service["publicKey"].get<std::string>();
  }

  std::string base() const { return s->service["base"].get<std::string>(); }
  nlohmann::json requests() const {
    auto log = s->sim.call("GET", "/releases/requests");
    s->sim.call("DELETE", "/member/requests");
    return log;
  }
  void knobs(const std::string& route, nlohmann::json k) const {
    k["route"] = route;
    s->sim.call("POST", "/releases/knobs", k);
  }
  nlohmann::json publish(nlohmann::json r) const {
    if (!r.contains("files")) {
      r["files"] = nlohmann::json::array({{{"name", "vornale-console"}, {"data", "new program " + r["version"].get<std::string>()}, {"mode", 0755}},
                                          {{"name", "resources/"}},
                                          {{"name", "resources/new.txt"}, {"data", "new resource"}},
                                          {{"name", INSTALL_MARKER}, {"data", ""}}});
    }
    return s->sim.call("POST", "/releases/release", r);
  }

  OJson check(bool force, std::int64_t now = 0, std::string b = "") {
    UnixClock clock = now ? UnixClock([now] { return now; }) : UnixClock();
    return test::run(updater_check(s->db, host, b.empty() ? base() : b, force, clock));
  }

  struct Install {
    Result<OJson> reply = fail("not run");
    std::vector<nlohmann::json> progress;
    std::vector<std::string> events;  // "adb-stop" and "progress", in order
    bool loaded_settings = false;
  };
  Install install(std::string b = "", std::size_t casting = 0) {
    auto out = std::make_shared<Install>();
    auto mutex = std::make_shared<std::mutex>();
    InstallHooks hooks;
    hooks.casting_sessions = [casting] { return casting; };
    hooks.load_settings = [db = s->db, out] {
      out->loaded_settings = true;
      return updater_state_load(*db);
    };
    hooks.stop_adb = [out, mutex] {
      std::lock_guard l(*mutex);
      out->events.push_back("adb-stop");
    };
    auto transport = std::make_shared<Progress>(out, mutex);
    auto channel = std::make_shared<Channel>(transport, 7);
    out->reply = test::run(updater_download_and_install(hooks, host, b.empty() ? base() : b, channel));
    channel.reset();
    return *out;
  }

  struct Progress : ChannelTransport {
    Progress(std::shared_ptr<Install> o, std::shared_ptr<std::mutex> m) : out(std::move(o)), mutex(std::move(m)) {}
    bool deliver(std::uint32_t, std::uint64_t, std::string text) override {
      std::lock_guard l(*mutex);
      out->progress.push_back(nlohmann::json::parse(text));
      out->events.push_back("progress");
      return true;
    }
    void end(std::uint32_t, std::uint64_t) override {}
    std::shared_ptr<Install> out;
    std::shared_ptr<std::mutex> mutex;
  };

  ReleaseSim* s = nullptr;
  UpdaterHost host;
};

TEST_F(UpdateSim, ForcedCheckSendsTheRunningPlatformAndSettings) {
  publish({{"version", "0.1.8"}, {"notes", "fixes"}, {"date", "2026-12-01"}});
  const auto reply = check(true);
  const auto id = updater_state_load(*s->db).install_id;
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/backend/vornale/app/update/check");
  EXPECT_EQ(log[0]["query"], "?platform=linux&arch=x86_64&version_code=1007&current_version=0.1.7&channel=stable&uid=" + id);
  EXPECT_EQ(reply["hasUpdate"], true);
  EXPECT_EQ(reply["latest"]["versionName"], "0.1.8");
  EXPECT_EQ(reply["latest"]["notes"], "fixes");
  EXPECT_EQ(reply["throttled"], false);
  EXPECT_EQ(reply["reason"], nullptr);
  EXPECT_TRUE(updater_state_load(*s->db).last_check_at.has_value());
  // The reply keeps its keys in order.
  std::string keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "hasUpdate,force,latest,skipped,throttled,reason,");

  updater_set_channel(*s->db, "beta");
  updater_set_skipped(*s->db, std::string("0.1.8"));
  const auto beta = check(true);
  EXPECT_NE(requests()[0]["query"].get<std::string>().find("&channel=beta&"), std::string::npos);
  EXPECT_EQ(beta["hasUpdate"], false);  // nothing published on beta
}

TEST_F(UpdateSim, ThrottleBoundAndSkippedRelease) {
  publish({{"version", "0.1.8"}});
  updater_set_skipped(*s->db, std::string("0.1.8"));
  updater_setting_save(*s->db, "lastCheckAt", "1000000");
  const auto throttled = check(false, 1000000 + 21599);
  EXPECT_EQ(throttled.dump(), R"({"hasUpdate":false,"force":false,"latest":null,"skipped":false,"throttled":true,"reason":"throttled"})");
  EXPECT_TRUE(requests().empty());
  updater_setting_save(*s->db, "lastCheckAt", "2000000");  // in the future
  EXPECT_EQ(check(false, 1000000)["throttled"], true);
  updater_setting_save(*s->db, "lastCheckAt", "1000000");
  const auto sent = check(false, 1000000 + 21600);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(sent["hasUpdate"], true);
  EXPECT_EQ(sent["skipped"], true);
  EXPECT_EQ(updater_state_load(*s->db).last_check_at, 1000000 + 21600);
}

TEST_F(UpdateSim, CheckFailuresGiveReasonsAndKeepTheLastCheck) {
  publish({{"version", "0.1.8"}});
  struct Case {
    nlohmann::json knobs;
    const char* reason;
  };
  const Case cases[] = {
      {{{"status", 503}}, "http 503 Service Unavailable"},
      {{{"raw", ""}}, "invalid response"},
      {{{"raw", "<html>busy</html>"}}, "invalid response"},
      {{{"body", {{"hasUpdate", true}, {"latest", {{"versionName", "1"}, {"versionCode", 12.5}}}}}}, "invalid response"},
  };
  for (const auto& c : cases) {
    knobs("check", c.knobs);
    const auto reply = check(true);
    EXPECT_EQ(reply["reason"], c.reason) << c.knobs.dump();
    EXPECT_EQ(reply["hasUpdate"], false);
    knobs("check", nlohmann::json::object());
  }
  EXPECT_FALSE(updater_state_load(*s->db).last_check_at.has_value());
  EXPECT_EQ(check(true, 0, "not a url")["reason"], "network error");
  EXPECT_EQ(check(true, 0, "  //  ")["reason"], "missing baseUrl");
  knobs("check", {{"arrayForm", true}});
  const auto arrays = check(true);
  EXPECT_EQ(arrays["hasUpdate"], true);
  EXPECT_EQ(arrays["latest"]["versionName"], "0.1.8");
}

TEST_F(UpdateSim, InstallSwapsInTheSignedPackageWithProgress) {
  const auto before = test::tree_snapshot(s->install);
  auto published = publish({{"version", "0.1.8"}, {"padBytes", 3 * 1024 * 1024}});
  const auto run = install();
  ASSERT_TRUE(run.reply) << run.reply.error();
  EXPECT_EQ(run.reply->dump(), R"({"ok":true,"message":null})");
  ASSERT_FALSE(run.progress.empty());
  ASSERT_EQ(run.events.front(), "adb-stop");
  const auto total = published["fileSize"].get<std::uint64_t>();
  std::uint64_t last = 0;
  for (const auto& p : run.progress) {
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(p["total"], total);
  }
  EXPECT_EQ(last, total);
  EXPECT_DOUBLE_EQ(run.progress.back()["percent"].get<double>(), 100.0);
  EXPECT_EQ(test::read_file(s->install / "vornale-console"), "new program 0.1.8");
  EXPECT_EQ(test::tree_snapshot(s->install.string() + ".previous"), before);
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["query"], "?platform=linux&arch=x86_64&current_version=0.1.7&channel=stable&uid=" +
                                 updater_state_load(*s->db).install_id);
  // Nothing of the download is left beside the install folder.
  for (const auto& e : fs::directory_iterator(s->install.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".app.update-"), std::string::npos) << e.path();
  }
}

TEST_F(UpdateSim, InstallWithoutAnnouncedLength) {
  publish({{"version", "0.1.8"}});
  knobs("package", {{"noLength", true}});
  const auto run = install();
  ASSERT_TRUE(run.reply);
  EXPECT_EQ((*run.reply)["ok"], true);
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back()["total"], nullptr);
  EXPECT_EQ(run.progress.back()["percent"], nullptr);
}

TEST_F(UpdateSim, BrokenPackagesLeaveTheInstallFolderAlone) {
  const auto before = test::tree_snapshot(s->install);
  auto published = publish({{"version", "0.1.8"}, {"padBytes", 200000}});
  struct Case {
    const char* route;
    nlohmann::json knobs;
    const char* text;
  };
  const Case cases[] = {
      {"manifest", {{"badSignature", "bytes"}}, "signature verification failed"},
      {"manifest", {{"badSignature", "key"}}, "signature verification failed"},
      {"manifest", {{"badSignature", "keyid"}}, "key id mismatch"},
      {"manifest", {{"badSignature", "malformed"}}, "signature"},
      {"package", {{"truncateAfter", 1000}}, ""},
      {"package", {{"status", 404}}, "404 Not Found"},
  };
  for (const auto& c : cases) {
    knobs(c.route, c.knobs);
    const auto run = install();
    ASSERT_TRUE(run.reply) << run.reply.error();
    EXPECT_EQ((*run.reply)["ok"], false);
    const std::string message = (*run.reply)["message"];
    EXPECT_TRUE(message.starts_with("安装失败：")) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(run.events.front(), "adb-stop");
    EXPECT_EQ(test::tree_snapshot(s->install), before) << c.knobs.dump();
    EXPECT_FALSE(fs::exists(s->install.string() + ".previous"));
    knobs(c.route, nlohmann::json::object());
  }
}

TEST_F(UpdateSim, RefusalsBeforeAnyDownload) {
  publish({{"version", "0.1.8"}});
  struct Case {
    const char* knob;  // on the manifest route
    nlohmann::json value;
    const char* message;
  };
  knobs("manifest", {{"status", 404}});
  auto missing = install();
  ASSERT_TRUE(missing.reply);
  EXPECT_TRUE((*missing.reply)["message"].get<std::string>().starts_with("获取更新包失败：")) << missing.reply->dump();
  EXPECT_TRUE(missing.events.empty());
  knobs("manifest", nlohmann::json::object());
  knobs("manifest", {{"offerRunning", true}});
  auto running = install();
  EXPECT_EQ(running.reply->dump(), R"({"ok":false,"message":"服务端没有可用的更新包（可能刚被撤回）"})");
  EXPECT_TRUE(running.events.empty());
  knobs("manifest", nlohmann::json::object());
  requests();

  auto casting = install("", 2);
  EXPECT_EQ(casting.reply->dump(), R"({"ok":false,"message":"有 2 个投屏会话正在进行，请先关闭投屏再更新"})");
  EXPECT_FALSE(casting.loaded_settings);
  auto empty = install("  /  ");
  EXPECT_EQ(empty.reply->dump(), R"({"ok":false,"message":"缺少后台地址"})");
  auto plain = install("http://127.0.0.1:1/backend/");
  ASSERT_FALSE(plain.reply);
  EXPECT_NE(plain.reply.error().find("https"), std::string::npos);
  auto not_url = install("no scheme");
  EXPECT_TRUE((*not_url.reply)["message"].get<std::string>().starts_with("清单地址不合法：")) << not_url.reply->dump();
  EXPECT_TRUE(requests().empty());

  host.pubkey = "not a key";
  auto bad_key = install();
  EXPECT_TRUE((*bad_key.reply)["message"].get<std::string>().starts_with("更新器初始化失败：")) << bad_key.reply->dump();
}

TEST_F(UpdateSim, OneInstallAtATime) {
  publish({{"version", "0.1.8"}});
  // The service holds the first install's download until the second ask has been answered: the first is then
  // inside its install, whatever the machine's load.
  knobs("package", {{"hold", true}});
  auto first = std::async(std::launch::async, [this] { return install(); });
  const auto downloading = [&] {
    for (const auto& r : s->sim.call("GET", "/releases/requests")) {
      if (r["path"].get<std::string>().find("/package/") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  while (!(held = downloading()) && std::chrono::steady_clock::now() < deadline &&
         first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  std::optional<Install> second;
  if (held) second = install();
  knobs("package", {{"hold", false}});
  auto done = first.get();
  EXPECT_EQ(done.reply->dump(), R"({"ok":true,"message":null})");
  ASSERT_TRUE(held) << "the first install never asked for its package";
  EXPECT_EQ(second->reply->dump(), R"({"ok":false,"message":"安装失败：another update is already being installed"})");
  // Refused before the adb server is stopped again.
  EXPECT_TRUE(second->events.empty());
}

TEST_F(UpdateSim, InstallOutsideAnInstallFolderIsRefused) {
  publish({{"version", "0.1.8"}});
  fs::remove(s->install / INSTALL_MARKER);
  const auto before = test::tree_snapshot(s->install);
  auto run = install();
  ASSERT_TRUE(run.reply);
  EXPECT_EQ((*run.reply)["message"], "安装失败：当前程序不在可替换的安装目录中（" + s->install.string() + "）");
  // Refused before the adb server is stopped: live streams go on.
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(test::tree_snapshot(s->install), before);
}

TEST_F(UpdateSim, MinisignCrossChecksBothWays) {
  if (!test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
  test::ScratchDir keys;
  test::minisign_keygen(keys.path);
  const fs::path zip = keys.path / "package.zip";
  test::write_zip(zip, {{"vornale-console", "minisigned program", 0100755}, {INSTALL_MARKER, ""}});
  test::minisign_sign(keys.path / "key.sec", zip);
  publish({{"version", "0.1.9"}, {"zipBase64", test::b64(test::read_file(zip))},
           {"signature", test::read_file(zip.string() + ".minisig")}});
  host.pubkey = test::b64(test::read_file(keys.path / "key.pub"));
  auto run = install();
  ASSERT_TRUE(run.reply);
  EXPECT_EQ((*run.reply)["ok"], true) << run.reply->dump();
  EXPECT_EQ(test::read_file(s->install / "vornale-console"), "minisigned program");

  // The simulator's own signatures pass minisign -V.
  s->sim.call("DELETE", "/releases");
  publish({{"version", "0.2.0"}, {"zipBase64", test::b64(test::read_file(zip))}});
  host.pubkey = s->service["publicKey"].get<std::string>();
  test::write_file(keys.path / "sim.pub", s->service["publicKeyText"].get<std::string>());
  auto manifest = test::run([](std::string url) -> boost::asio::awaitable<std::string> {
    http::Request req;
    req.url = url;
    auto x = http::shared_http_client().start(std::move(req));
    auto head = co_await (*x)->head();
    auto body = co_await (*x)->read_all();
    co_return body ? *body : std::string();
  }(base() + "vornale/app/update/manifest?platform=linux&arch=x86_64&current_version=0.1.7&channel=stable&uid=x"));
  const auto sig = nlohmann::json::parse(manifest)["platforms"]["linux-x86_64"]["signature"].get<std::string>();
  test::write_file(zip.string() + ".minisig", *base64_decode_strict(sig));
  EXPECT_EQ(test::minisign_verify(keys.path / "sim.pub", zip), 0);
}

TEST_F(UpdateSim, ChangelogAsksThePlatformAndPassesEntriesOn) {
  publish({{"version", "0.1.7"}, {"notes", "first"}, {"date", "2026-11-01"}});
  publish({{"version", "0.1.8"}, {"notes", "second"}});
  auto list = test::run(updater_changelog({base(), {}, {}, {}}, "linux"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->dump(), R"([{"versionName":"0.1.8","versionCode":1008,"releaseDate":null,"notes":"second"},)"
                          R"({"versionName":"0.1.7","versionCode":1007,"releaseDate":"2026-11-01","notes":"first"}])");
  EXPECT_EQ(requests()[0]["query"], "?platform=linux&channel=stable&limit=20");
  const std::pair<std::int64_t, const char*> limits[] = {{0, "limit=1"}, {-3, "limit=1"}, {80, "limit=50"}};
  for (const auto& [limit, want] : limits) {
    (void)test::run(updater_changelog({base(), std::string("linux"), std::string("beta"), limit}, "linux"));
    EXPECT_TRUE(requests()[0]["query"].get<std::string>().ends_with(want));
  }
  knobs("changelog", {{"arrayForm", true}});
  auto arrays = test::run(updater_changelog({base(), {}, {}, {}}, "linux"));
  ASSERT_TRUE(arrays);
  EXPECT_EQ((*arrays)[1]["notes"], "first");
  knobs("changelog", {{"body", {{"items", nlohmann::json::array()}}}});
  auto object = test::run(updater_changelog({base(), {}, {}, {}}, "linux"));
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error(), "响应解析失败：invalid type: map, expected a sequence");
  knobs("changelog", {{"status", 503}});
  EXPECT_EQ(test::run(updater_changelog({base(), {}, {}, {}}, "linux")).error(), "后台返回 503 Service Unavailable");
  EXPECT_EQ(test::run(updater_changelog({"   ", {}, {}, {}}, "linux")).error(), "缺少后台地址（仅打包版可用）");
  EXPECT_TRUE(test::run(updater_changelog({"no scheme", {}, {}, {}}, "linux")).error().starts_with("网络错误："));
}

}  // namespace
}  // namespace vornale
