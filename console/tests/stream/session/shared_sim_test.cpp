// The shared resident screen server against the simulator and Debian's adb: the start script's outcomes, the
// header checks through real forwards, two sessions on one server process, parking and resuming, and the
// keep-warm window of a session on a server of its own.
#include "stream/session/jar_identity.hpp"
#include "stream/session/session_start.hpp"
#include "stream/session/shared_server.hpp"

#include "session_sim_fixture.hpp"
#include "stream/run_task.hpp"

namespace vornale {
namespace {

class SharedSim : public SessionSim {
 protected:
  void SetUp() override {
    // The shared path's header reads are limited to 800 ms and 1 s; through adb and the simulator's relays a
    // connection needs a real fraction of that, so these tests keep real time.
    clock_scale_ = 1.0;
    SessionSim::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto id = jar_fingerprint(STAND_IN_JAR);
    ASSERT_TRUE(id.ok());
    set_shared_build_identity(*id);  // the stand-in jar counts as the shared-capable build
    device_jar_ = device_jar_path(id->fingerprint);
  }
  void TearDown() override {
    set_shared_build_identity(std::nullopt);
    SessionSim::TearDown();
  }

  struct Inst {
    std::string key, id;  // adb serial, simulator id
  };
  // A shared-build instance.
  Inst shared_instance(int slot, nlohmann::json knobs = nlohmann::json::object()) {
    knobs["serverBuild"] = "shared";
    const auto inst = instance(slot, {{"knobs", knobs}});
    return {inst.value("serial", ""), inst.value("id", "")};
  }
  Result<std::string> start_script(const std::string& key) {
    return testing::run_task(shared_server_start(ADB, key, device_jar_, StreamOptions{}));
  }
  // The jar on the instance, so that the script finds it (the sessions push it themselves).
  void push_jar(const std::string& key) {
    ASSERT_NE(adb_out({"connect", key}).find("connected"), std::string::npos);
    const auto out = adb_out({"-s", key, "push", STAND_IN_JAR, device_jar_});
    ASSERT_NE(out.find("pushed"), std::string::npos) << out;
  }
  std::string device_jar_;
};

TEST_F(SharedSim, StartScriptOutcomes) {
  const Inst inst = shared_instance(1);
  const std::string key = inst.key, id = inst.id;
  push_jar(key);
  const std::string lock = device_jar_ + ".shared.pid.lock";

  // The script's own waits (20 tries for the lock, 40 checks of an old server) on an instance that answers adb
  // slowly: their exits still reach the caller as the script's texts, not as the adb call's time-out.
  const auto slow = [&](int ms) { sim_->call("POST", "/instances/" + id + "/knobs", {{"slowMs", ms}}); };
  // Another start script holds the lock (pid 1 lives in every instance).
  sh(id, "mkdir '" + lock + "' && echo 1 > '" + lock + "/owner'");
  slow(1000);
  auto busy = start_script(key);
  slow(0);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "shared server 不可用: shared startup lock busy");
  // A stale lock (its owner is gone) is taken over.
  sh(id, "echo 99999 > '" + lock + "/owner'");

  // Another program holds the shared socket.
  // Another program holds the shared socket (through adb: the console's own error text).
  sh(id, "nohup socat ABSTRACT-LISTEN:scrcpy_00004010 /dev/null >/dev/null 2>&1 & echo $! > /data/local/tmp/socat.pid");
  ASSERT_TRUE(FakeAdb::wait_until([&] { return sh(id, "grep -c '@scrcpy_00004010$' /proc/net/unix") == "1\n"; }));
  auto occupied = start_script(key);
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error(), "shared server 不可用: shared socket occupied by another server");
  sh(id, "kill $(cat /data/local/tmp/socat.pid)");
  ASSERT_TRUE(FakeAdb::wait_until([&] { return sh(id, "grep -c '@scrcpy_00004010$' /proc/net/unix") == "0\n"; }));

  // A resident server of the earlier kind (no keep_resident) that ignores the request to stop.
  sh(id, "nohup sh -c 'trap \"\" TERM; while :; do sleep 1; done' com.genymobile.scrcpy.Server 4.1 shared=true "
         ">/dev/null 2>&1 & echo $! > '" + device_jar_ + ".shared.pid'; sleep 0.2");
  slow(1000);
  auto stuck = start_script(key);
  slow(0);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "shared server 不可用: old shared server still stopping");
  sh(id, "kill -9 $(cat '" + device_jar_ + ".shared.pid')");

  // Started, then reused: one server process.
  auto first = start_script(key);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "started");
  auto second = start_script(key);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "reused");
  EXPECT_EQ(servers(id).size(), 1u);
  EXPECT_EQ(sh(id, "test -d '" + lock + "' && echo held || echo free"), "free\n");
}

TEST_F(SharedSim, HeaderIsCheckedThroughRealForwards) {
  struct Case {
    nlohmann::json header;  // the fake server's header knob
    bool audio;
    const char* error;  // empty: a connection
  };
  const std::vector<Case> cases{
      {nlohmann::json::object(), true, ""},
      {{{"version", 2}}, false, "shared server 握手版本不兼容"},
      {{{"magic", "Y41T"}}, false, "shared server 握手版本不兼容"},
      {{{"lead", 1}}, false, "shared server 握手版本不兼容"},
      {{{"codec", "h265"}}, false, "shared server 当前编码不是 H.264"},
      {{{"codec", std::string("\0av1", 4)}}, false, "shared server 当前编码不是 H.264"},
      {{{"codec", "vp8 "}}, false, "shared server 视频 codec 不可用"},
      {{{"audio", false}}, true, "shared server 未启用音频能力"},
  };
  const Inst inst = shared_instance(2);
  const std::string key = inst.key, id = inst.id;
  push_jar(key);
  auto started = start_script(key);
  ASSERT_TRUE(started.ok()) << started.error();
  auto listing = testing::run_task(shared_adb_command(ADB, {"forward", "--list"}));
  ASSERT_TRUE(listing.ok());
  SharedForwards ports{true, 0, 0, 0};
  const std::array<std::pair<const char*, std::uint16_t*>, 3> wanted{
      {{"", &ports.video}, {"_ctrl", &ports.control}, {"_audio", &ports.audio}}};
  for (const auto& [suffix, port] : wanted) {
    auto p = testing::run_task(shared_forward(ADB, key, listing->out, suffix));
    ASSERT_TRUE(p.ok()) << p.error();
    *port = *p;
  }
  for (const auto& c : cases) {
    sim_->call("POST", "/instances/" + id + "/knobs", {{"sharedHeader", c.header}});
    SharedHandshakeOutcome out;
    for (int i = 0; i < 50; ++i) {  // the knob reaches the running server within a fraction of a second
      out = testing::run_task(shared_handshake(std::chrono::seconds(3), ports, c.audio, nullptr));
      const auto* f = std::get_if<Failure>(&out);
      if (*c.error ? (f && f->message == c.error) : std::holds_alternative<SharedConnection>(out)) break;
      std::this_thread::sleep_for(100ms);
    }
    if (*c.error) {
      ASSERT_TRUE(std::holds_alternative<Failure>(out)) << c.header.dump() << " outcome " << out.index();
      EXPECT_EQ(std::get<Failure>(out).message, c.error) << c.header.dump();
    } else {
      ASSERT_TRUE(std::holds_alternative<SharedConnection>(out)) << c.header.dump();
      const auto& conn = std::get<SharedConnection>(out);
      EXPECT_EQ(conn.info.device_name, "SimPhone");
      EXPECT_EQ(conn.info.width, 720u);
      EXPECT_EQ(conn.info.height, 1280u);
      EXPECT_TRUE(conn.info.audio);
      EXPECT_NE(conn.audio, nullptr);
    }
  }
  boost::asio::co_spawn(Runtime::global().executor(), remove_shared_forwards(ADB, key, ports), boost::asio::use_future)
      .get();
  EXPECT_EQ(trimmed(adb_out({"forward", "--list"})), "");
}

TEST_F(SharedSim, TwoSessionsShareOneServerAndAParkedSessionResumes) {
  const Inst inst = shared_instance(3);
  const std::string key = inst.key, id = inst.id;
  StreamOptions options;
  options.max_size = 720;

  auto a = start(key, options);
  auto va = attach_viewer(*a.session);
  Collector<MediaPacket> video_a(std::move(va.video));
  Collector<std::string> text_a(std::move(va.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video_a.items().size() >= 8; }, 60s))
      << nlohmann::json(text_a.items()).dump();
  EXPECT_EQ(probe(video_a.items(), "shared_a.h264"), "h264,400,720");  // 720x1280 within 720
  EXPECT_TRUE(a.session->shared_active.load());
  EXPECT_EQ(traced({"ph=shared_process", "state=started"}), 1u);

  // A second session of the same instance: the script reports the running server, one process serves both.
  auto b = start(key, options);
  auto vb = attach_viewer(*b.session);
  Collector<MediaPacket> video_b(std::move(vb.video));
  Collector<std::string> text_b(std::move(vb.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video_b.items().size() >= 8; }, 60s))
      << nlohmann::json(text_b.items()).dump();
  EXPECT_EQ(traced({"ph=shared_process", "state=reused"}), 1u);
  EXPECT_EQ(servers(id).size(), 1u);
  EXPECT_EQ(probe(video_b.items(), "shared_b.h264"), "h264,400,720");

  // Its viewer leaves: the session parks and the server stays; the next viewer resumes it through the
  // recorded forwards.
  detach_viewer(*b.session);
  ASSERT_TRUE(FakeAdb::wait_until([&] {
    const auto s = states(text_b);
    return !s.empty() && s.back() == "parked";
  }, 30s)) << nlohmann::json(text_b.items()).dump();
  EXPECT_EQ(traced({"ph=shared_unsubscribe"}), 1u);
  EXPECT_EQ(servers(id).size(), 1u);
  auto vb2 = attach_viewer(*b.session);
  Collector<MediaPacket> video_b2(std::move(vb2.video));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video_b2.items().size() >= 8; }, 60s));
  EXPECT_GE(traced({"ph=shared_rule_reuse"}), 1u);
  EXPECT_EQ(servers(id).size(), 1u);

  detach_viewer(*b.session);
  detach_viewer(*a.session);
  close(b);
  close(a);
  // The resident server outlives the sessions; their forwards are what adb keeps.
  EXPECT_EQ(servers(id).size(), 1u);
  EXPECT_EQ(trimmed(adb_out({"-s", key, "reverse", "--list"})), "");
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s));
}

TEST_F(SharedSim, StalledResidentServerIsRecycledAfterTwoStallsAndStreamsAgain) {
  // The resident server sends its configuration and then nothing: no frame within 8 s, twice, recycles it.
  const Inst inst = shared_instance(1, {{"stallAfter", 1}});
  const std::string key = inst.key, id = inst.id;
  auto r = start(key, StreamOptions{});
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  const std::string stall = R"({"message":"shared 视频无帧超时（8s）","type":"error"})";
  ASSERT_TRUE(FakeAdb::wait_until([&] { return std::count(text.items().begin(), text.items().end(), stall) >= 2; }, 60s))
      << nlohmann::json(text.items()).dump();
  // The second stall makes the recycle due; the server that follows it streams.
  sim_->call("POST", "/instances/" + id + "/knobs", {{"stallAfter", 0}});
  ASSERT_TRUE(FakeAdb::wait_until([&] { return traced({"ev=shared_recycle", "killed=1"}) >= 1; }, 30s))
      << nlohmann::json(text.items()).dump();
  ASSERT_TRUE(FakeAdb::wait_until([&] { return r.session->frame_count.load() >= 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_TRUE(r.session->shared_active.load());
  EXPECT_FALSE(r.session->shared_disabled.load());
  EXPECT_TRUE(FakeAdb::wait_until([&] { return servers(id).size() == 1; }));
  detach_viewer(*r.session);
  close(r);
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s));
}

TEST_F(SharedSim, BootingInstanceWaitsInShortStepsAsOfflineThenStreams) {
  // The instance boots with its adb port closed: every attempt ends "device-offline" with the waiting text and
  // waits 300 ms doubling to 3 s, without counting as a failure; once it is up, the session streams.
  const Inst inst = shared_instance(2);
  const std::string key = inst.key, id = inst.id;
  sim_->call("POST", "/instances/" + id + "/state", {{"state", "booting"}, {"bootDelayMs", 600000}, {"bootMode", "closed"}});
  auto r = start(key, StreamOptions{});
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  const auto offline = [&] {
    std::size_t n = 0;
    for (const auto& t : text.items()) {
      const auto j = nlohmann::json::parse(t, nullptr, false);
      if (j.is_object() && j.value("state", "") == "device-offline" && j.value("message", "") == DEVICE_OFFLINE_MESSAGE) ++n;
    }
    return n;
  };
  ASSERT_TRUE(FakeAdb::wait_until([&] { return offline() >= 6; }, 60s)) << nlohmann::json(text.items()).dump();
  std::vector<std::chrono::milliseconds> waits;
  for (auto d : clock_->sleeps()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms >= 300ms && ms <= 3000ms) waits.push_back(ms);  // not the guard's 5 s ticks
  }
  ASSERT_GE(waits.size(), 6u);
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{300ms, 600ms, 1200ms, 2400ms, 3000ms, 3000ms}));
  const auto seen = states(text);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "reconnecting"), 0) << nlohmann::json(seen).dump();

  sim_->call("POST", "/instances/" + id + "/state", {{"state", "device"}});
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 4; }, 60s)) << nlohmann::json(text.items()).dump();
  EXPECT_TRUE(r.session->shared_active.load());
  EXPECT_EQ(r.session->offline_waits.load(), 0u);
  detach_viewer(*r.session);
  close(r);
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s));
}

TEST_F(SharedSim, PerSessionStreamEndsAfterItsKeepWarmWindow) {
  // Return gaps of 30 s: the 75th percentile is 30 s, so the window is 4 x 30 s = 120 s (6 s at the test clock's
  // pace), not the 1800 s that a shorter percentile gives.
  const Inst inst = shared_instance(4);
  const std::string key = inst.key, id = inst.id;
  SessionClock::install(std::make_shared<ScaledClock>(20.0));
  ::setenv(SHARED_SERVER_ENV, "0", 1);
  auto r = start(key, StreamOptions{});
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 4; }, 60s));
  ::unsetenv(SHARED_SERVER_ENV);
  r.session->return_gaps.lock_anyway()->assign({20s, 30s, 30s, 25s});
  detach_viewer(*r.session);
  const auto left = std::chrono::steady_clock::now();
  ASSERT_EQ(r.done.wait_for(60s), std::future_status::ready);
  r.done.get();
  EXPECT_GE(std::chrono::steady_clock::now() - left, 120s / 20);  // not before the window
  EXPECT_EQ(traced({"ev=warm_expire", "window_s=120"}), 1u);
  EXPECT_EQ(traced({"ev=warm_suspend", "window=120s"}), 1u);
  EXPECT_EQ(state_of(text.items().back()), "closed");
  EXPECT_EQ(trimmed(adb_out({"forward", "--list"})), "");
  EXPECT_EQ(trimmed(adb_out({"-s", key, "reverse", "--list"})), "");
  EXPECT_TRUE(FakeAdb::wait_until([&] { return servers(id).empty(); }));
}

}  // namespace
}  // namespace vornale
