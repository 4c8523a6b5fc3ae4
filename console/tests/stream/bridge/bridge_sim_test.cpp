// Direct mode against the simulator and Debian's adb: the console's bootstrap pushes the bridge's native build
// into a simulated instance, starts it there, and the instance's fake screen server serves the session that
// the bridge shares.
#include "stream/bridge/bridge_bootstrap.hpp"
#include "stream/bridge/bridge_client.hpp"
#include "stream/session/jar_identity.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include "stream/run_task.hpp"
#include "support/trace_log.hpp"

#include "stream/sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::filesystem::path ADB = "/usr/bin/adb";

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

class BridgeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available() || !std::filesystem::exists("/usr/bin/ffprobe"))
      GTEST_SKIP() << "sim/, Debian's adb or ffprobe is absent: simulator tests skipped";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    dir_ = std::filesystem::temp_directory_path() / ("bridge_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(TRACE_DIR_ENV, (dir_ / "trace").c_str(), 1);
    trace_log_open(dir_);
    // The stream after max size 720 (400x720 at 30 fps) is encoded once, before any open waits for it.
    sim_->call("POST", "/prewarm", {{"sizes", {"400x720@30"}}});
    const auto box = sim_->call("POST", "/boxes", nlohmann::json::object());  // the simulator picks a free address
    ASSERT_TRUE(box.contains("ip")) << box.dump();
    instance_ = sim_->add_instance(box["ip"].get<std::string>(), 1);
    ASSERT_TRUE(instance_.contains("serial")) << instance_.dump();
    ports_ = {instance_["bridgeVideoPort"].get<std::uint16_t>(), instance_["bridgeControlPort"].get<std::uint16_t>()};
  }
  void TearDown() override {
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    adb_server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string id() const { return instance_["id"].get<std::string>(); }
  std::string serial() const { return instance_["serial"].get<std::string>(); }
  std::string host() const { return instance_["ip"].get<std::string>(); }
  BridgeBootstrapContext context() const { return {ADB, STAND_IN_JAR, NATIVE_BRIDGE, serial(), span_, cancel_}; }
  std::size_t traced(const std::string& phase) {
    std::ifstream in(dir_ / "trace" / TRACE_LOG_FILE);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("ph=" + phase + " ") != std::string::npos || line.ends_with("ph=" + phase)) ++n;
    return n;
  }
  nlohmann::json logs(const std::string& kind) const { return sim_->logs(id(), kind); }
  std::string shell(const std::string& cmd) const {
    return sim_->call("POST", "/instances/" + id() + "/shell", {{"cmd", cmd}}).value("stdout", "");
  }
  std::size_t shells_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : logs("shell"))
      if (e.value("cmd", "").find(text) != std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::filesystem::path dir_;
  nlohmann::json instance_;
  DirectRequest ports_;
  TraceSpanPtr span_ = stream_trace_begin("conn", "bridge-sim", 1);
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// Payloads of the first n screen-server packets after the codec id (12-byte header: u64 pts and flags, u32 size).
std::string read_packets(asio::ip::tcp::socket& video, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::uint8_t header[12];
    asio::read(video, asio::buffer(header));
    const std::uint32_t size = (std::uint32_t{header[8]} << 24) | (header[9] << 16) | (header[10] << 8) | header[11];
    std::string payload(size, '\0');
    asio::read(video, asio::buffer(payload));
    if (!(header[0] & 0x80)) out += payload;  // session packets carry no video
  }
  return out;
}

TEST_F(BridgeSim, DirectModeBootstrapsSharesOneServerAndComesBackAfterAKill) {
  const auto bridge_id = file_fingerprint(NATIVE_BRIDGE);
  ASSERT_TRUE(bridge_id);
  const std::string device_bridge = device_bridge_path(bridge_id->fingerprint);
  // An earlier bridge of another build is running: the start stops it.
  shell("cp /bin/sleep /data/local/tmp/.vornale-bridge-deadbeef && "
        "(nohup /data/local/tmp/.vornale-bridge-deadbeef 600 >/dev/null 2>&1 &)");
  const std::string earlier_alive =
      "for p in /proc/[0-9]*; do grep -qa '^/data/local/tmp/.vornale-bridge-dead[b]eef' $p/cmdline 2>/dev/null && echo up; done";
  ASSERT_NE(shell(earlier_alive).find("up"), std::string::npos);

  // No bridge answers yet: bootstrap (push, chmod, start), then pings until it does.
  auto opened = run(open_direct_bridge(context(), ports_));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(traced("direct_bootstrap_needed"), 1u);
  EXPECT_EQ(traced("bridge_jar_push"), 1u);
  EXPECT_EQ(traced("bridge_push"), 1u);
  EXPECT_EQ(traced("bridge_bootstrap"), 1u);
  EXPECT_EQ(traced("direct_ready"), 1u);
  const auto file = sim_->call("GET", "/instances/" + id() + "/file?path=" + device_bridge);
  EXPECT_TRUE(file.value("exists", false)) << file.dump();
  EXPECT_EQ(file.value("mode", ""), "755") << file.dump();
  EXPECT_EQ(shells_with("chmod 755 " + device_bridge), 1u);
  const std::string jar = device_jar_path(jar_fingerprint(STAND_IN_JAR)->fingerprint);
  EXPECT_EQ(shells_with("nohup " + device_bridge + " --jar " + jar + " --warm 60 > /data/local/tmp/.vornale-bridge.log 2>&1 &"), 1u);
  EXPECT_EQ(shell(earlier_alive), "");
  EXPECT_NE(shell("cat /data/local/tmp/.vornale-bridge.log").find("] 启动 v0.1.0: video=27183 control=27184"), std::string::npos);
  EXPECT_TRUE(run(bridge_ping(host(), ports_.control_port)));

  // A second session start finds the bridge alive and bootstraps nothing.
  ASSERT_TRUE(run(open_direct_bridge(context(), ports_)));
  EXPECT_EQ(traced("direct_bootstrap_needed"), 1u);
  EXPECT_EQ(traced("direct_ready"), 2u);

  StreamOptions o;
  o.max_size = 720;
  o.max_fps = 30;
  o.video_bit_rate = 4000000;
  auto first = run(connect_direct_streams(serial(), ports_, o, span_));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->session.text(), "Started");
  EXPECT_EQ(first->device_name, "SimPhone");
  std::string codec(4, '\0');
  asio::read(first->video, asio::buffer(codec));
  EXPECT_EQ(codec, "h264");
  const std::string h264 = read_packets(first->video, 40);
  const auto sample = dir_ / "direct.h264";
  std::ofstream(sample, std::ios::binary) << h264;
  auto probe = run_command_with_timeout(
      Command{"/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                   "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", sample.string()}, {}, {}},
      30s, "ffprobe");
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe.output().out.starts_with("h264,400,720,")) << probe.output().out << probe.output().err;

  // A second console session of the instance shares the running server; other parameters are refused.
  auto second = run(connect_direct_streams(serial(), ports_, o, span_));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->session.text(), "Shared { others: 1 }");
  StreamOptions other = o;
  other.max_size = 1280;
  auto busy = run(connect_direct_streams(serial(), ports_, other, span_));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("ERR_BUSY|桥接拒绝会话（ERR_BUSY）")) << busy.error();
  EXPECT_EQ(logs("server-start").size(), 1u);

  // Control messages reach the fake screen server unchanged.
  const std::string key("\x00\x00\x00\x00\x00\x42\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  const std::string text = std::string("\x01\x00\x00\x00\x05", 5) + "hello";
  asio::write(second->control, asio::buffer(key + text));
  EXPECT_TRUE(wait_for([&] {
    const auto c = logs("control");
    return std::any_of(c.begin(), c.end(), [](const auto& e) { return e.value("name", "") == "inject_text"; });
  }));
  bool key_seen = false, text_seen = false;
  for (const auto& e : logs("control")) {
    if (e.value("name", "") == "inject_keycode")
      key_seen = e.value("keycode", 0) == 0x42 && e.value("action", 9) == 0 && e.value("repeat", 9) == 0;
    if (e.value("name", "") == "inject_text") text_seen = e.value("text", "") == "hello" && e.value("length", 0) == 5;
  }
  EXPECT_TRUE(key_seen);
  EXPECT_TRUE(text_seen);

  // Everyone leaves: the idle session is reused by the next open.
  first->video.close();
  first->control.close();
  second->video.close();
  second->control.close();
  std::this_thread::sleep_for(1500ms);
  auto reused = run(connect_direct_streams(serial(), ports_, o, span_));
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->session.text(), "Reused");
  reused->video.close();
  reused->control.close();

  // The bridge is killed on the instance: it no longer answers, and the next start brings it back from the
  // files already there.
  shell("for p in /proc/[0-9]*; do grep -qa '^/data/local/tmp/.vornale-bridge-[0-9a-f]' $p/cmdline 2>/dev/null && kill -9 ${p#/proc/}; done");
  EXPECT_FALSE(run(bridge_alive(host(), ports_.video_port, ports_.control_port, 3)));
  ASSERT_TRUE(run(open_direct_bridge(context(), ports_)));
  EXPECT_EQ(traced("direct_bootstrap_needed"), 2u);
  EXPECT_EQ(traced("bridge_reuse"), 1u);
  EXPECT_EQ(traced("bridge_jar_reuse"), 1u);
  EXPECT_EQ(traced("bridge_push"), 1u);  // not pushed again
  EXPECT_EQ(logs("push").size(), 2u);    // the jar and the bridge, once each
  auto again = run(connect_direct_streams(serial(), ports_, o, span_));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->session.text(), "Started");
}

}  // namespace
}  // namespace vornale
