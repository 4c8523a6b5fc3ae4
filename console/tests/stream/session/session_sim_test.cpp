// A device session end to end against the simulator and Debian's adb: the supervisor, the tunnels, the stream
// sockets, the readers and the control writer.
#include "session_sim_fixture.hpp"

namespace vornale {
namespace {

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
  // The tunnel is removed by a background task once the connections stand.
  EXPECT_TRUE(FakeAdb::wait_until([&] {
    return trimmed(adb_out({"forward", "--list"})).empty() && trimmed(adb_out({"-s", key, "reverse", "--list"})).empty();
  })) << adb_out({"forward", "--list"}) << adb_out({"-s", key, "reverse", "--list"});

  // Reverse in its own right, on a session without the refusing adb.
  auto rev = start(key, options);
  auto v2 = attach_viewer(*rev.session);
  Collector<MediaPacket> video2(std::move(v2.video));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video2.items().size() >= 8; }, 60s));
  EXPECT_EQ(probe(video2.items(), "reverse.h264"), "h264,720,1280");
  EXPECT_EQ(rev.session->last_tunnel.lock_anyway()->value().text(), "Reverse");
  detach_viewer(*rev.session);
  close(rev);
  EXPECT_TRUE(FakeAdb::wait_until([&] {
    return trimmed(adb_out({"forward", "--list"})).empty() && trimmed(adb_out({"-s", key, "reverse", "--list"})).empty();
  })) << adb_out({"forward", "--list"}) << adb_out({"-s", key, "reverse", "--list"});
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

// The bridge hangs with its sockets still open (its process stopped, not killed, so the TCP stack still answers):
// the session leaves "streaming" with an error instead of showing a frozen picture, and streams again once the
// bridge runs again.
TEST_F(SessionSim, DirectModeLeavesAFrozenBridgeAndStreamsAgainOnceItRuns) {
  const auto inst = instance(2);
  const std::string key = inst.value("serial", "");
  const std::string id = inst.value("id", "");
  const DirectRequest ports{inst["bridgeVideoPort"].get<std::uint16_t>(), inst["bridgeControlPort"].get<std::uint16_t>()};
  auto signal_bridge = [&](const std::string& sig) {
    sh(id, "for p in /proc/[0-9]*; do grep -qa '^/data/local/tmp/.vornale-bridge-[0-9a-f]' $p/cmdline 2>/dev/null && "
           "kill -" + sig + " ${p#/proc/}; done");
  };
  auto r = start_direct(key, StreamOptions{}, ports);
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 8; }, 60s))
      << nlohmann::json(text.items()).dump();

  signal_bridge("STOP");
  const std::size_t seen = text.items().size();
  ASSERT_TRUE(FakeAdb::wait_until(
      [&] {
        const auto s = states(text);
        return std::find(s.begin() + static_cast<long>(seen), s.end(), "error") != s.end();
      },
      60s))
      << nlohmann::json(text.items()).dump();
  signal_bridge("CONT");
  const std::size_t before = video.items().size();
  ASSERT_TRUE(FakeAdb::wait_until(
      [&] {
        const auto s = states(text);
        return std::find(s.begin() + static_cast<long>(seen), s.end(), "streaming") != s.end() &&
               video.items().size() >= before + 8;
      },
      90s))
      << nlohmann::json(text.items()).dump();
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
  // The healed attempt streams before the session closes: the close then stops a running server, whatever
  // moment of the retries the heal was traced in.
  const std::size_t healed = video.items().size();
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= healed + 8; }, 60s))
      << nlohmann::json(text.items()).dump();
  EXPECT_EQ(r.session->last_tunnel.lock_anyway()->value().text(), "Forward");  // the flag is never cleared
  detach_viewer(*r.session);
  close(r);
  ASSERT_TRUE(FakeAdb::wait_until([&] { return servers() == "0"; })) << servers();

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
    // The bytes as the server read them: type 2, action, pointer id (8), x, y (4 each), width, height (2 each),
    // pressure (u16 fixed point), action button and buttons (4 each).
    EXPECT_EQ(m.value("raw", ""), "02" "00" "0000000000000007" "0000000a" "00000014" "02d0" "0500" "8000" "00000000"
                                  "00000000");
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
