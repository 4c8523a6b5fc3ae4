// The updater's command rows through the real dispatcher, as the pages call them: the pages pass the release
// service's built-in base, which the console sends to its member base (here the simulator's HTTPS service).
// The install folder is a temporary folder; adb is a script that records what it was asked.
#include "commands/families.hpp"
#include "commands/updater/updater_settings.hpp"
#include "common/fake_app.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/run_event.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/session/viewer_side.hpp"
#include "stream/sim_harness.hpp"
#include "support/self_install.hpp"
#include "support/updater_host.hpp"
#include "updater/updater_fixtures.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PAGE_BASE = VORNALE_MEMBER_BASE_DEFAULT;

struct Env {
  testing::Sim sim;
  json service;
  test::ScratchDir scratch;
  fs::path install;
  std::shared_ptr<AliasDb> db;
};
Env* g_env = nullptr;

class DispatchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!testing::sim_available()) return;
    auto e = std::make_unique<Env>();
    if (!e->sim.ok()) return;
    e->service = e->sim.call("POST", "/releases", json::object());
    if (!e->service.contains("base")) return;
    // Before the first request: the console reads these once.
    ::setenv("VORNALE_MEMBER_BASE", e->service["base"].get<std::string>().c_str(), 1);
    ::setenv("SSL_CERT_FILE", e->service["caFile"].get<std::string>().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    // adb is a script that notes its arguments, so no real server anywhere is stopped.
    test::write_file(e->scratch.path / "adb", "#!/bin/sh\necho \"$@\" >> '" + (e->scratch.path / "adb.log").string() + "'\n", 0755);
    ::setenv("ADB", (e->scratch.path / "adb").c_str(), 1);
    e->install = e->scratch.path / "app";
    record_install_location(e->install / "vornale-console");
    fs::create_directories(e->scratch.path / "data");
    e->db = test::open_main_db(e->scratch.path / "data");
    g_env = e.release();
  }
  void TearDown() override {
    delete g_env;
    g_env = nullptr;
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

// The progress frames of one call.
class Frames : public ChannelTransport {
 public:
  bool deliver(std::uint32_t, std::uint64_t, std::string text) override {
    std::lock_guard l(m_);
    frames_.push_back(json::parse(text));
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {}
  std::vector<json> frames() {
    std::lock_guard l(m_);
    return frames_;
  }

 private:
  std::mutex m_;
  std::vector<json> frames_;
};

class Answer : public Responder {
 public:
  void resolve(std::string text) override { promise_.set_value("ok " + text); }
  void reject(std::string message) override { promise_.set_value("error " + message); }
  std::future<std::string> future() { return promise_.get_future(); }

 private:
  std::promise<std::string> promise_;
};

class UpdaterDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_env) GTEST_SKIP() << "simulator not available";
    e = g_env;
    e->sim.call("DELETE", "/releases");
    requests();
    {
      auto lock = e->db->db.lock();
      ASSERT_TRUE((*lock)->exec("DELETE FROM updater_setting"));
    }
    fs::remove_all(e->install);
    fs::remove_all(e->install.string() + PREVIOUS_SUFFIX);
    fs::remove(e->scratch.path / "adb.log");
    test::write_file(e->install / "vornale-console", "old program", 0755);
    test::write_file(e->install / INSTALL_MARKER, "");
    auto host = std::make_shared<UpdaterHost>();
    host->version = "0.1.7";
    host->pubkey = e->service["publicKey"].get<std::string>();
    app.states().manage(host);
    app.states().manage(e->db);
  }

  // "ok <json>" or "error <text>".
  std::string call(const std::string& command, const json& args = json::object(), std::shared_ptr<Frames> frames = nullptr) {
    auto answer = std::make_shared<Answer>();
    auto future = answer->future();
    Invoke invoke;
    invoke.command = command;
    invoke.body = args.dump();
    invoke.window_label = "main";
    invoke.channels = std::move(frames);
    invoke.responder = answer;
    invoke.app = &app;
    EXPECT_TRUE(dispatcher.dispatch(std::move(invoke)));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return future.get();
  }
  json requests() const {
    auto log = e->sim.call("GET", "/releases/requests");
    e->sim.call("DELETE", "/member/requests");
    return log;
  }
  void knobs(const std::string& route, json k) const {
    k["route"] = route;
    e->sim.call("POST", "/releases/knobs", k);
  }
  json publish(json r) const {
    r["files"] = json::array({{{"name", "vornale-console"}, {"data", "new program"}, {"mode", 0755}},
                              {{"name", INSTALL_MARKER}, {"data", ""}}});
    return e->sim.call("POST", "/releases/release", r);
  }
  std::string install_id() const { return updater_state_load(*e->db).install_id; }

  Env* e = nullptr;
  test::FakeApp app;
  Dispatcher dispatcher{std::vector<CommandRow>(updater_commands().begin(), updater_commands().end())};
};

TEST_F(UpdaterDispatch, SettingsRows) {
  const std::string first = call("updater_state");
  const std::regex fresh(R"(ok \{"channel":"stable","skippedVersion":null,"lastCheckAt":null,"installId":")"
                         R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  EXPECT_TRUE(std::regex_match(first, fresh)) << first;
  EXPECT_EQ(call("updater_state"), first);
  {
    auto lock = e->db->db.lock();
    auto st = (*lock)->prepare("SELECT count(*) FROM updater_setting WHERE key = 'installId'");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "1");
  }
  EXPECT_EQ(call("updater_set_channel", {{"channel", "beta"}}), "ok null");
  EXPECT_EQ(call("updater_set_skipped", {{"version", "0.1.8"}}), "ok null");
  EXPECT_EQ(json::parse(call("updater_state").substr(3))["channel"], "beta");
  EXPECT_EQ(json::parse(call("updater_state").substr(3))["skippedVersion"], "0.1.8");
  EXPECT_EQ(call("updater_set_skipped", {{"version", nullptr}}), "ok null");
  EXPECT_EQ(json::parse(call("updater_state").substr(3))["skippedVersion"], nullptr);
  EXPECT_EQ(call("updater_set_channel").rfind("error ", 0), 0u);

  EXPECT_EQ(call("updater_busy_state"), R"(ok {"streaming":0,"detail":""})");
  EXPECT_EQ(call("updater_restart"), "ok null");
  EXPECT_EQ(app.exit_codes(), std::vector<int>{RESTART_EXIT_CODE});
}

TEST_F(UpdaterDispatch, CheckGoesToTheConsolesBaseAndThrottles) {
  publish({{"version", "0.1.8"}, {"notes", "fixes"}});
  const std::string forced = call("updater_check", {{"baseUrl", PAGE_BASE}, {"force", true}});
  ASSERT_EQ(forced.rfind("ok {\"hasUpdate\":true,\"force\":false,\"latest\":{", 0), 0u) << forced;
  EXPECT_NE(forced.find(R"("skipped":false,"throttled":false,"reason":null})"), std::string::npos) << forced;
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/backend/vornale/app/update/check");
  EXPECT_EQ(log[0]["query"], "?platform=linux&arch=x86_64&version_code=1007&current_version=0.1.7&channel=stable&uid=" + install_id());
  EXPECT_EQ(call("updater_check", {{"baseUrl", PAGE_BASE}, {"force", false}}),
            R"(ok {"hasUpdate":false,"force":false,"latest":null,"skipped":false,"throttled":true,"reason":"throttled"})");
  EXPECT_TRUE(requests().empty());
  knobs("check", {{"status", 503}});
  const std::string failed = call("updater_check", {{"baseUrl", PAGE_BASE}, {"force", true}});
  EXPECT_NE(failed.find(R"("reason":"http 503 Service Unavailable")"), std::string::npos) << failed;
  EXPECT_EQ(call("updater_check", {{"baseUrl", PAGE_BASE}}).rfind("error ", 0), 0u);
}

TEST_F(UpdaterDispatch, InstallWithProgressThenRestart) {
  const auto published = publish({{"version", "0.1.8"}, {"padBytes", 1024 * 1024}});
  auto frames = std::make_shared<Frames>();
  const std::string reply =
      call("updater_download_and_install", {{"baseUrl", PAGE_BASE}, {"onProgress", "__CHANNEL__:3"}}, frames);
  EXPECT_EQ(reply, R"(ok {"ok":true,"message":null})");
  const auto progress = frames->frames();
  ASSERT_FALSE(progress.empty());
  const auto total = published["fileSize"].get<std::uint64_t>();
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last) << p.dump();
    last = p["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(p["total"], total);
  }
  EXPECT_EQ(last, total);
  EXPECT_DOUBLE_EQ(progress.back()["percent"].get<double>(), 100.0);
  EXPECT_EQ(test::read_file(e->install / "vornale-console"), "new program");
  EXPECT_EQ(test::read_file(e->install.string() + PREVIOUS_SUFFIX + "/vornale-console"), "old program");
  // adb was asked to stop (a detached child: wait for its note).
  for (int i = 0; i < 200 && !fs::exists(e->scratch.path / "adb.log"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(e->scratch.path / "adb.log"), "kill-server\n");
  EXPECT_EQ(call("updater_restart"), "ok null");
  EXPECT_EQ(app.exit_codes(), std::vector<int>{RESTART_EXIT_CODE});
}

TEST_F(UpdaterDispatch, InstallRefusals) {
  publish({{"version", "0.1.8"}});
  const auto before = test::tree_snapshot(e->install);
  knobs("manifest", {{"badSignature", "bytes"}});
  const std::string bad = call("updater_download_and_install", {{"baseUrl", PAGE_BASE}, {"onProgress", "__CHANNEL__:4"}},
                               std::make_shared<Frames>());
  EXPECT_EQ(bad.rfind(R"(ok {"ok":false,"message":"安装失败：)", 0), 0u) << bad;
  EXPECT_EQ(test::tree_snapshot(e->install), before);
  knobs("manifest", {{"offerRunning", true}});
  EXPECT_EQ(call("updater_download_and_install", {{"baseUrl", PAGE_BASE}, {"onProgress", "__CHANNEL__:5"}},
                 std::make_shared<Frames>()),
            R"(ok {"ok":false,"message":"服务端没有可用的更新包（可能刚被撤回）"})");
  requests();
  const std::string plain = call("updater_download_and_install",
                                 {{"baseUrl", "http://127.0.0.1:1/backend/"}, {"onProgress", "__CHANNEL__:6"}},
                                 std::make_shared<Frames>());
  EXPECT_EQ(plain.rfind("error ", 0), 0u) << plain;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(call("updater_download_and_install", {{"baseUrl", PAGE_BASE}}).rfind("error ", 0), 0u);  // no channel
  EXPECT_EQ(test::tree_snapshot(e->install), before);
}

// Sessions of the console's own session manager (parked supervisors, no device): two watched, one not.
TEST_F(UpdaterDispatch, WatchedSessionsRefuseTheInstallBeforeAnyRequest) {
  auto notifier = std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
      [](const std::string&, const std::string&) {});
  auto sessions = SessionManager::create("/usr/bin/adb", "/tmp/no-server", std::nullopt, notifier, supervise_until_closed);
  app.states().manage(sessions);
  std::vector<DeviceSessionPtr> open;
  std::vector<ViewerReceivers> viewers;
  for (const char* port : {"30000", "30100", "30200"}) {
    open.push_back(sessions->get_or_create_session("127.0.0.2", port, StreamOptions{}, std::nullopt));
  }
  viewers.push_back(attach_viewer(*open[0]));
  viewers.push_back(attach_viewer(*open[1]));
  viewers.push_back(attach_viewer(*open[1]));
  publish({{"version", "0.1.8"}});
  requests();
  const auto before = test::tree_snapshot(e->install);
  EXPECT_EQ(call("updater_busy_state"), R"(ok {"streaming":2,"detail":"有 2 个投屏会话正在进行，更新后需要重启客户端"})");
  EXPECT_EQ(call("updater_download_and_install", {{"baseUrl", PAGE_BASE}, {"onProgress", "__CHANNEL__:7"}},
                 std::make_shared<Frames>()),
            R"(ok {"ok":false,"message":"有 2 个投屏会话正在进行，请先关闭投屏再更新"})");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(test::tree_snapshot(e->install), before);

  viewers.clear();
  for (DeviceSession* watched : {open[0].get(), open[1].get(), open[1].get()}) detach_viewer(*watched);
  for (auto& s : open) {
    sessions->remove_session(s->device_key);
    request_session_close(*s);
  }
}

TEST_F(UpdaterDispatch, ChangelogRow) {
  publish({{"version", "0.1.8"}, {"notes", "second"}});
  const std::string list = call("updater_changelog", {{"baseUrl", PAGE_BASE}});
  EXPECT_EQ(list, R"(ok [{"versionName":"0.1.8","versionCode":1008,"releaseDate":null,"notes":"second"}])");
  EXPECT_EQ(requests()[0]["query"], "?platform=linux&channel=stable&limit=20");
  (void)call("updater_changelog", {{"baseUrl", PAGE_BASE}, {"platform", "windows"}, {"channel", "beta"}, {"limit", 80}});
  EXPECT_EQ(requests()[0]["query"], "?platform=windows&channel=beta&limit=50");
  knobs("changelog", {{"body", {{"items", json::array()}}}});
  EXPECT_EQ(call("updater_changelog", {{"baseUrl", PAGE_BASE}}).rfind("error 响应解析失败：", 0), 0u);
  EXPECT_EQ(call("updater_changelog", {{"baseUrl", "   "}}), "error 缺少后台地址（仅打包版可用）");
}

}  // namespace
}  // namespace vornale
