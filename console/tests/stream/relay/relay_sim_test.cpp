// The relay in front of real sessions: simulated instances streamed through Debian's adb, watched and driven
// by WebSocket clients; what the fake screen servers log is what the clients' ops became.
#include "stream/adb/adb_parser.hpp"
#include "stream/adb/adb_warm.hpp"
#include "stream/relay/relay_listener.hpp"
#include "stream/session/supervisor.hpp"
#include "support/child_process.hpp"

#include "relay_test_support.hpp"
#include "relay_ws_client.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vornale {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;

const std::filesystem::path ADB = "/usr/bin/adb";
const RelayConfig CONFIG{{"vornale://localhost"}};

// "x,y on WxH" of a logged touch.
std::string position(const nlohmann::json& touch) {
  return std::to_string(touch.value("x", -1)) + "," + std::to_string(touch.value("y", -1)) + " on " +
         std::to_string(touch.value("screenWidth", -1)) + "x" + std::to_string(touch.value("screenHeight", -1));
}

class RelaySim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available() || !std::filesystem::exists("/usr/bin/ffprobe"))
      GTEST_SKIP() << "sim/, Debian's adb or ffprobe is absent: simulator tests skipped";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    dir_ = std::filesystem::temp_directory_path() / ("relay_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sim_->call("POST", "/prewarm", {{"sizes", {"720x1280@60"}}});
    const auto box = sim_->call("POST", "/boxes", {{"slots", 4}});
    ip_ = box.value("ip", "");
    ASSERT_FALSE(ip_.empty()) << box.dump();
    manager_ = SessionManager::create(ADB, STAND_IN_JAR, std::nullopt, nullptr, make_session_supervisor(nullptr));
    auto started = relay_start(relay_, manager_, CONFIG);
    ASSERT_TRUE(started) << started.error();
    port_ = started->port;
  }
  void TearDown() override {
    if (manager_) {
      std::vector<DeviceSessionPtr> closing;
      for (const auto& j : manager_->list_stream_sessions()) {
        if (auto s = manager_->remove_session(j["device"].get<std::string>())) {
          request_session_close(*s);
          closing.push_back(s);
        }
      }
      // Each supervisor ends with a "closed" status; give them the time to clean up their tunnels.
      for (auto& s : closing) (void)eventually([&] { return s.use_count() == 1; }, 10s);
    }
    adb_server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  nlohmann::json instance(int slot) { return sim_->add_instance(ip_, slot); }
  nlohmann::json logs(const nlohmann::json& inst, const std::string& kind) {
    return sim_->logs(inst["id"].get<std::string>(), kind);
  }
  // The control messages the instance's screen server logged with that name.
  std::vector<nlohmann::json> controls(const nlohmann::json& inst, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : logs(inst, "control"))
      if (e.value("name", "") == name) out.push_back(e);
    return out;
  }
  // The next binary message (text messages in between are skipped); empty when none came. A read that times
  // out leaves the client unusable, so each read gets what is left of the whole limit.
  static std::string next_binary(Client& c, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto left = limit; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
      auto m = c.read(left);
      if (!m) return "";
      if (!m->text) return m->data;
    }
    return "";
  }
  std::string probe(const std::string& bytes, const std::string& name) {
    const auto file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    auto r = run_command_with_timeout(
        Command{"/usr/bin/ffprobe",
                {"-v", "error", "-f", "h264", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                 "-of", "csv=p=0", file.string()},
                {},
                {}},
        20s, "ffprobe");
    return r.ok() ? std::string(trim_ascii(r.output().out)) : r.error().message;
  }

  test::TraceCapture trace_;
  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::filesystem::path dir_;
  std::string ip_;
  std::shared_ptr<SessionManager> manager_;
  RelayState relay_;
  std::uint16_t port_ = 0;
};

TEST_F(RelaySim, ViewersGetMetaConfigurationAndLivePacketsAndTheirOpsReachTheServer) {
  const auto inst = instance(1);
  const std::string key = inst.value("serial", "");
  Client first;
  ASSERT_EQ(first.connect(port_, "/stream?device=" + key), "");
  auto meta = first.read();
  ASSERT_TRUE(meta && meta->text);
  EXPECT_NE(meta->data.find(R"("type":"meta")"), std::string::npos) << meta->data;
  const std::string config = next_binary(first, 60s);
  ASSERT_FALSE(config.empty());
  ASSERT_EQ(static_cast<std::uint8_t>(config[0]), 1);  // video
  auto session = manager_->find_session(key);
  ASSERT_TRUE(session);
  const auto cached = session_meta_snapshot(*session).video_config;
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(config.substr(1), std::string(cached->begin(), cached->end()));  // the payload, no 12-byte header
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(next_binary(first).empty());

  // A viewer that joins late gets the meta text, then the cached configuration, then live packets.
  Client late;
  ASSERT_EQ(late.connect(port_, "/stream?device=" + key), "");
  meta = late.read();
  ASSERT_TRUE(meta && meta->text);
  EXPECT_NE(meta->data.find(R"("codec":"h264")"), std::string::npos) << meta->data;
  EXPECT_NE(meta->data.find(R"("width":720)"), std::string::npos) << meta->data;
  std::string stream = next_binary(late);
  ASSERT_EQ(stream, config);
  stream.erase(0, 1);
  for (int i = 0; i < 20; ++i) {
    const std::string packet = next_binary(late);
    ASSERT_FALSE(packet.empty());
    ASSERT_EQ(static_cast<std::uint8_t>(packet[0]), 1);
    stream += packet.substr(1);
  }
  const std::string probed = probe(stream, "late.h264");
  EXPECT_TRUE(probed.starts_with("h264,720,1280,")) << probed;

  // Ops from the first viewer (the master) reach the fake screen server field for field.
  ASSERT_TRUE(first.send_text(R"({"op":"key","action":0,"keycode":66,"repeat":2,"metastate":1})"));
  ASSERT_TRUE(first.send_text(R"({"op":"text","text":"héllo"})"));
  ASSERT_TRUE(first.send_text(
      R"({"op":"touch","action":0,"pointerId":-1,"x":100,"y":200,"screenWidth":720,"screenHeight":1280,"pressure":0.5})"));
  ASSERT_TRUE(first.send_text(R"({"op":"setClipboard","text":"clip","paste":true})"));
  ASSERT_TRUE(eventually([&] { return !controls(inst, "set_clipboard").empty(); }, 10s)) << logs(inst, "control").dump();
  const auto key_msg = controls(inst, "inject_keycode");
  ASSERT_EQ(key_msg.size(), 1u);
  EXPECT_EQ(key_msg[0].value("action", -1), 0);
  EXPECT_EQ(key_msg[0].value("keycode", -1), 66);
  EXPECT_EQ(key_msg[0].value("repeat", -1), 2);
  EXPECT_EQ(key_msg[0].value("metaState", -1), 1);
  const auto text_msg = controls(inst, "inject_text");
  ASSERT_EQ(text_msg.size(), 1u);
  EXPECT_EQ(text_msg[0].value("text", ""), "héllo");
  EXPECT_EQ(text_msg[0].value("length", 0), 6);
  const auto touch = controls(inst, "inject_touch");
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_EQ(touch[0].value("pointerId", ""), "18446744073709551615");
  EXPECT_EQ(position(touch[0]), "100,200 on 720x1280");
  EXPECT_EQ(touch[0].value("pressureRaw", -1), 0x8000);
  EXPECT_EQ(touch[0].value("buttons", -1), 1);
  const auto clip = controls(inst, "set_clipboard");
  EXPECT_EQ(clip[0].value("text", ""), "clip");
  EXPECT_EQ(clip[0].value("paste", -1), 1);
}

TEST_F(RelaySim, AGroupTapIsRescaledToEachTargetAndAdbWarmConnectsTargets) {
  const auto origin = instance(1);
  const auto target = instance(2);
  const auto cold = instance(3);
  Client o, t;
  ASSERT_EQ(o.connect(port_, "/stream?device=" + origin.value("serial", "")), "");
  ASSERT_EQ(t.connect(port_, "/stream?device=" + target.value("serial", "")), "");
  // Both stream: the target's frame size (720x1280) is known once its first packets came.
  ASSERT_FALSE(next_binary(o, 60s).empty());
  ASSERT_FALSE(next_binary(t, 60s).empty());
  // The tap as the page sends it for a 1080x1920 origin screen.
  ASSERT_TRUE(o.send_text(R"({"op":"touch","action":0,"x":540,"y":960,"screenWidth":1080,"screenHeight":1920,)"
                          R"("targets":[")" + target.value("serial", "") + R"("]})"));
  ASSERT_TRUE(eventually([&] { return !controls(target, "inject_touch").empty(); }, 10s)) << logs(target, "control").dump();
  const auto tap = controls(target, "inject_touch");
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(position(tap[0]), "360,640 on 720x1280");
  EXPECT_TRUE(eventually([&] { return !trace_.lines_with({"lane=grp", "ev=fanout"}).empty(); }));

  // Warming adb up connects an instance no session has touched yet.
  const std::string cold_key = cold.value("serial", "");
  adb_warm_spawn(ADB, {cold_key});
  EXPECT_TRUE(eventually(
      [&] {
        auto r = run_command_with_timeout(Command{ADB.string(), {"devices"}, {}, {}}, 10s, "adb");
        return r.ok() && r.output().out.find(cold_key + "\tdevice") != std::string::npos;
      },
      30s));
}

}  // namespace
}  // namespace vornale
