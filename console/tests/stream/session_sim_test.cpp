// A device session end to end against the simulator and Debian's adb: the supervisor, the tunnels, the stream
// sockets, the readers and the control writer.
#include "stream/adb.hpp"
#include "stream/adb_parser.hpp"
#include "stream/direct_hooks.hpp"
#include "stream/session_clock.hpp"
#include "stream/supervisor.hpp"
#include "stream/viewer_side.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/task_group.hpp"
#include "support/trace_log.hpp"

#include "fake_adb.hpp"
#include "sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdb;

const std::filesystem::path ADB = "/usr/bin/adb";

// Collects a broadcast's items on a thread of its own.
template <class T>
class Collector {
 public:
  explicit Collector(typename Broadcast<T>::Receiver rx) : rx_(std::move(rx)) {}
  // The items so far, taking any that arrived.
  std::vector<T>& items() {
    for (;;) {
      auto r = rx_.try_recv();
      if (r.status == Broadcast<T>::Status::ITEM) {
        items_.push_back(*r.item);
      } else if (r.status != Broadcast<T>::Status::LAGGED) {
        break;
      }
    }
    return items_;
  }

 private:
  typename Broadcast<T>::Receiver rx_;
  std::vector<T> items_;
};

std::string trimmed(const std::string& s) { return std::string(trim_ascii(s)); }

std::string state_of(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return "";
  if (j.value("type", "") == "status") return j.value("state", "");
  return j.value("type", "");
}

class SessionSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available()) GTEST_SKIP() << "sim/ or Debian's adb is absent: simulator tests skipped";
    if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is absent";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    dir_ = std::filesystem::temp_directory_path() / ("session_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(TRACE_DIR_ENV, (dir_ / "trace").c_str(), 1);
    trace_log_open(dir_);
    clock_ = std::make_shared<ScaledClock>(20.0);
    SessionClock::install(clock_);
    const auto box = sim_->call("POST", "/boxes", {{"slots", 4}});
    ip_ = box.value("ip", "");
    sim_->call("POST", "/prewarm", {{"sizes", {"720x1280@60"}}});
  }
  void TearDown() override {
    SessionClock::install(nullptr);
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    adb_server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  nlohmann::json instance(int slot, const nlohmann::json& extra = nlohmann::json::object()) {
    return sim_->add_instance(ip_, slot, extra);
  }
  std::size_t traced(const std::vector<std::string>& parts) {
    return testing::trace_lines_with(dir_ / "trace" / TRACE_LOG_FILE, parts).size();
  }
  std::string adb_out(std::vector<std::string> args) {
    auto r = run_command_with_timeout(Command{ADB.string(), std::move(args), {}, {}}, 10s, "adb");
    return r.ok() ? r.output().out + r.output().err : r.error().message;
  }
  // An adb that refuses to open reverse tunnels, passing everything else to Debian's adb.
  std::filesystem::path adb_without_reverse() {
    const auto path = dir_ / "adb-no-reverse";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$3\" = reverse ] && [ \"$4\" != --remove ]; then echo 'error: reverse refused' >&2; exit 1; fi\n"
                           "exec /usr/bin/adb \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // A session driven by its supervisor, with its signals subscribed before it runs.
  struct Running {
    DeviceSessionPtr session;
    std::future<void> done;
  };
  Running start(const std::string& key, StreamOptions options, std::filesystem::path adb = ADB,
                std::optional<TunnelMode> last = std::nullopt) {
    auto session = std::make_shared<DeviceSession>(key, nullptr, options, std::nullopt);
    if (last) *session->last_tunnel.lock_anyway() = *last;
    auto signals = std::make_shared<SupervisorSignals>(
        SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
    SessionContext ctx{adb, STAND_IN_JAR, key, std::nullopt, pushed_};
    auto done = boost::asio::co_spawn(Runtime::global().executor(), supervise_session(session, ctx, signals, nullptr),
                                      boost::asio::use_future);
    return Running{session, std::move(done)};
  }
  // A session that asks for direct mode, with the bridge's native build to bootstrap.
  Running start_direct(const std::string& key, StreamOptions options, DirectRequest ports) {
    auto session = std::make_shared<DeviceSession>(key, nullptr, options, ports);
    auto signals = std::make_shared<SupervisorSignals>(
        SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
    SessionContext ctx{ADB, STAND_IN_JAR, key, std::filesystem::path(NATIVE_BRIDGE), pushed_};
    auto done = boost::asio::co_spawn(Runtime::global().executor(),
                                      supervise_session(session, ctx, signals, make_direct_hooks()),
                                      boost::asio::use_future);
    return Running{session, std::move(done)};
  }
  void close(Running& r) {
    request_session_close(*r.session);
    ASSERT_EQ(r.done.wait_for(30s), std::future_status::ready);
    r.done.get();
  }
  // Writes the cached configuration and the packets to a file and asks ffprobe for the stream.
  std::string probe(const std::vector<MediaPacket>& packets, const std::string& name) {
    const auto file = dir_ / name;
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : packets) out.write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
    out.close();
    auto r = run_command_with_timeout(
        Command{"/usr/bin/ffprobe",
                {"-v", "error", "-f", "h264", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                 file.string()},
                {},
                {}},
        20s, "ffprobe");
    return r.ok() ? std::string(trim_ascii(r.output().out)) : r.error().message;
  }

  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::filesystem::path dir_;
  std::string ip_;
  std::shared_ptr<ScaledClock> clock_;
  std::shared_ptr<PushedJars> pushed_ = std::make_shared<PushedJars>();
};

TEST_F(SessionSim, StreamsDecodableVideoAndFallsBackOnceToTheModeThatWorks) {
  const std::string key = instance(1).value("serial", "");
  StreamOptions options;  // max size 1280, 60 fps, no audio
  // Reverse is refused: one fallback to forward, remembered for the next start.
  auto r = start(key, options, adb_without_reverse());
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_EQ(probe(video.items(), "forward.h264"), "h264,720,1280");
  EXPECT_EQ(traced({"ph=tunnel_failed", "mode=Reverse"}), 1u);
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), "Forward");
  const auto meta = session_meta_snapshot(*r.session);
  EXPECT_EQ(meta.device_name, "SimPhone");
  EXPECT_EQ(meta.width, 720u);
  EXPECT_EQ(meta.height, 1280u);
  ASSERT_TRUE(meta.video_config.has_value());
  EXPECT_EQ(*meta.video_config, video.items().front());  // the configuration packet travels and is cached

  std::vector<std::string> states;
  for (const auto& t : text.items()) states.push_back(state_of(t));
  const auto at = [&](const char* state) { return std::find(states.begin(), states.end(), state) - states.begin(); };
  EXPECT_LT(at("meta"), at("streaming")) << nlohmann::json(states).dump();
  EXPECT_LT(at("streaming"), static_cast<long>(states.size()));

  // A viewer that joins late still gets the configuration first, from the cache.
  detach_viewer(*r.session);
  close(r);
  EXPECT_EQ(state_of(text.items().back()), "closed");
  EXPECT_EQ(trimmed(adb_out({"forward", "--list"})), "");
  EXPECT_EQ(trimmed(adb_out({"-s", key, "reverse", "--list"})), "");

  // Reverse in its own right, on a session without the refusing adb.
  auto rev = start(key, options);
  auto v2 = attach_viewer(*rev.session);
  Collector<MediaPacket> video2(std::move(v2.video));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video2.items().size() >= 8; }, 60s));
  EXPECT_EQ(probe(video2.items(), "reverse.h264"), "h264,720,1280");
  EXPECT_EQ(rev.session->last_tunnel.lock_anyway()->value().text(), "Reverse");
  detach_viewer(*rev.session);
  close(rev);
  EXPECT_EQ(trimmed(adb_out({"-s", key, "reverse", "--list"})), "");
  EXPECT_EQ(trimmed(adb_out({"forward", "--list"})), "");
  // The server the session started has ended with it.
  EXPECT_TRUE(FakeAdb::wait_until(
      [&] { return trimmed(adb_out({"-s", key, "shell", "pgrep -f 'scrcpy[.]Server' || true"})).empty(); }));
}

TEST_F(SessionSim, DirectModeStreamsThroughTheBridgeAndBringsAKilledBridgeBack) {
  const auto inst = instance(3);
  const std::string key = inst.value("serial", "");
  const std::string id = inst.value("id", "");
  const DirectRequest ports{inst["bridgeVideoPort"].get<std::uint16_t>(), inst["bridgeControlPort"].get<std::uint16_t>()};
  StreamOptions options;  // no audio: direct mode is chosen first
  auto r = start_direct(key, options, ports);
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_EQ(probe(video.items(), "direct.h264"), "h264,720,1280");
  const std::string direct_text = TunnelMode{TunnelMode::Kind::DIRECT, ports.video_port, ports.control_port}.text();
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), direct_text);
  EXPECT_EQ(traced({"ph=direct_bootstrap_needed"}), 1u);
  EXPECT_EQ(traced({"ph=direct_open"}), 1u);
  EXPECT_EQ(traced({"ph=tunnel_failed"}), 0u);
  EXPECT_FALSE(r.session->direct_failed.load());
  EXPECT_EQ(trimmed(adb_out({"forward", "--list"})), "");

  // The bridge dies under the session: the stream ends, the next attempt finds no bridge, bootstraps it again
  // and streams in direct mode once more, without falling back.
  const std::size_t before = video.items().size();
  sim_->call("POST", "/instances/" + id + "/shell",
             {{"cmd", "for p in /proc/[0-9]*; do grep -qa '^/data/local/tmp/.vornale-bridge-[0-9a-f]' $p/cmdline "
                      "2>/dev/null && kill -9 ${p#/proc/}; done"}});
  ASSERT_TRUE(FakeAdb::wait_until([&] { return traced({"ph=direct_bootstrap_needed"}) == 2u; }, 60s))
      << nlohmann::json(text.items()).dump();
  ASSERT_TRUE(FakeAdb::wait_until([&] { return traced({"ph=first_frame"}) == 2u; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_EQ(traced({"ph=direct_open"}), 2u);
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= before + 8; }, 60s));
  EXPECT_EQ(traced({"ph=tunnel_failed"}), 0u);
  EXPECT_FALSE(r.session->direct_failed.load());
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), direct_text);
  detach_viewer(*r.session);
  close(r);
  EXPECT_EQ(state_of(text.items().back()), "closed");
}

// The bridge dies and cannot come back (something else holds its control port, so a new one exits at once):
// the session falls back to forward and stays there; once the port is free the self-heal of a later attempt
// restarts the bridge, and new sessions of the instance stream directly again, two of them from one server.
TEST_F(SessionSim, DirectModeFallsBackWhileTheBridgeCannotRunAndReturnsOnceItCan) {
  const auto inst = instance(4);
  const std::string key = inst.value("serial", "");
  const std::string id = inst.value("id", "");
  const DirectRequest ports{inst["bridgeVideoPort"].get<std::uint16_t>(), inst["bridgeControlPort"].get<std::uint16_t>()};
  auto shell = [&](const std::string& cmd) {
    return trimmed(sim_->call("POST", "/instances/" + id + "/shell", {{"cmd", cmd}}).value("stdout", ""));
  };
  auto servers = [&] { return shell("pgrep -f 'scrcpy[.]Server' | wc -l"); };
  const std::string direct_text = TunnelMode{TunnelMode::Kind::DIRECT, ports.video_port, ports.control_port}.text();
  StreamOptions options;
  auto r = start_direct(key, options, ports);
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), direct_text);

  // Kill the bridge and hold its control port with a listener that closes every connection at once.
  const std::string blocker = shell(
      "for p in /proc/[0-9]*; do grep -qa '^/data/local/tmp/.vornale-bridge-[0-9a-f]' $p/cmdline 2>/dev/null && "
      "kill -9 ${p#/proc/}; done; nohup socat TCP-LISTEN:27184,reuseaddr,fork EXEC:/bin/true >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(blocker.empty());
  const std::size_t before = video.items().size();
  ASSERT_TRUE(FakeAdb::wait_until([&] { return traced({"ph=tunnel_failed", "mode=Direct"}) == 1u; }, 90s))
      << nlohmann::json(text.items()).dump();
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= before + 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_TRUE(r.session->direct_failed.load());
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), "Forward");
  // Both direct openings of the failed attempt bootstrapped and pinged 40 times (on the session clock).
  EXPECT_EQ(traced({"ph=direct_bootstrap_needed"}), 3u);
  EXPECT_NE(shell("cat /data/local/tmp/.vornale-bridge.log").find("bind control 27184 失败"), std::string::npos);
  // The forward stream, from its configuration packet on, decodes.
  const auto config = session_meta_snapshot(*r.session).video_config;
  ASSERT_TRUE(config.has_value());
  const auto& items = video.items();
  const auto from = std::find(items.rbegin(), items.rend(), *config).base();
  ASSERT_GT(from - items.begin(), static_cast<long>(before) - 1);
  EXPECT_EQ(probe(std::vector<MediaPacket>(from - 1, items.end()), "forward.h264"), "h264,720,1280");
  const std::size_t heals = traced({"ph=bridge_selfheal"});
  EXPECT_GE(heals, 1u);  // tried on the forward attempt, while the port was still held

  // The port is free again: the next attempt (the screen server ends under it) stays forward, and its
  // self-heal brings the bridge back.
  shell("kill " + blocker);
  shell("for p in $(pgrep -f 'scrcpy[.]Server'); do kill $p; done");
  ASSERT_TRUE(FakeAdb::wait_until([&] { return traced({"ph=bridge_selfheal"}) > heals; }, 60s))
      << nlohmann::json(text.items()).dump();
  ASSERT_TRUE(FakeAdb::wait_until(
      [&] { return shell("cat /data/local/tmp/.vornale-bridge.log").find("] 启动 v0.1.0") != std::string::npos; }));
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), "Forward");  // the flag is never cleared
  detach_viewer(*r.session);
  close(r);
  ASSERT_TRUE(FakeAdb::wait_until([&] { return servers() == "0"; }));

  // Two new sessions of the instance (as two consoles watching it) stream directly from one screen server.
  const std::size_t bootstraps = traced({"ph=direct_bootstrap_needed"});
  auto a = start_direct(key, options, ports);
  auto va = attach_viewer(*a.session);
  Collector<MediaPacket> video_a(std::move(va.video));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video_a.items().size() >= 8; }, 60s));
  auto b = start_direct(key, options, ports);
  auto vb = attach_viewer(*b.session);
  Collector<MediaPacket> video_b(std::move(vb.video));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video_b.items().size() >= 8; }, 60s));
  EXPECT_EQ(traced({"ph=direct_bootstrap_needed"}), bootstraps);  // the healed bridge answered
  EXPECT_EQ(traced({"ph=direct_open", "session=started"}), 2u);    // the first run and session a
  EXPECT_EQ(traced({"ph=direct_open", "session=shared"}), 1u);
  EXPECT_EQ(a.session->last_tunnel.lock_anyway()->value().text(), direct_text);
  EXPECT_EQ(b.session->last_tunnel.lock_anyway()->value().text(), direct_text);
  EXPECT_EQ(servers(), "1");
  EXPECT_EQ(probe(video_a.items(), "a.h264"), "h264,720,1280");
  detach_viewer(*a.session);
  detach_viewer(*b.session);
  close(a);
  close(b);
}

TEST_F(SessionSim, AudioClipboardAndControlTravelBothWays) {
  const auto inst = instance(2);
  const std::string key = inst.value("serial", "");
  const std::string id = inst.value("id", "");
  StreamOptions options;
  options.audio = true;
  auto r = start(key, options);
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  Collector<MediaPacket> audio(r.session->audio->subscribe());
  ASSERT_TRUE(FakeAdb::wait_until([&] { return audio.items().size() >= 5 && video.items().size() >= 2; }, 60s));
  EXPECT_TRUE(session_meta_snapshot(*r.session).audio_present);
  EXPECT_TRUE(session_meta_snapshot(*r.session).audio_config.has_value());

  ControlRequest touch = ControlRequest::simple(ControlKind::TOUCH);
  touch.pointer_id = 7;
  touch.x = 10;
  touch.y = 20;
  touch.screen_width = 720;
  touch.screen_height = 1280;
  touch.pressure = 0.5f;
  ASSERT_TRUE(send_control_or_drop(*r.session, touch));
  nlohmann::json got;
  ASSERT_TRUE(FakeAdb::wait_until([&] {
    got = sim_->logs(id, "control");
    for (const auto& m : got) {
      if (m.value("name", "") == "inject_touch") return true;
    }
    return false;
  }));
  for (const auto& m : got) {
    if (m.value("name", "") != "inject_touch") continue;
    EXPECT_EQ(m["pointerId"], "7");
    EXPECT_EQ(m["x"], 10);
    EXPECT_EQ(m["pressureRaw"], 0x8000);
  }

  sim_->call("POST", "/instances/" + id + "/clipboard", {{"text", "剪贴板"}});
  EXPECT_TRUE(FakeAdb::wait_until([&] {
    for (const auto& t : text.items()) {
      if (t == R"({"text":"剪贴板","type":"clipboard"})") return true;
    }
    return false;
  }));
  detach_viewer(*r.session);
  close(r);
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s)) << TaskGroup::live_total().load();
}

}  // namespace
}  // namespace vornale
