// The RTSP road end to end: relay viewers with engine=rtsp watching simulated boxes' RTSP servers (Digest,
// interleaved H.264 packetized from an ffmpeg clip) and driving their UDP control services. ffprobe decodes
// what a viewer received; the simulator's logs show what the console sent.
#include "stream/adb/adb_parser.hpp"
#include "stream/relay/relay_listener.hpp"
#include "stream/session/session_manager.hpp"
#include "support/child_process.hpp"

#include "gst_peer.hpp"
#include "relay_test_support.hpp"
#include "relay_ws_client.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vornale {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;
using nlohmann::json;

const RelayConfig CONFIG{{"vornale://localhost"}};

// The meta text of a controlling viewer of a 718x1270 stream (the SPS crops 720x1280 macroblocks).
const std::string CONTROLLED_META_718X1270 =
    R"({"audioCodec":null,"capabilities":{"audio":false,"bitRate":false,"clipboard":false,"maxFps":false,)"
    R"("maxSize":false,"rotateDevice":false,"rotateLocal":true,"screenshot":true,"text":true,"touch":true},)"
    R"("codec":"h264","engine":"rtsp","framing":2,"height":1270,"type":"meta","width":718})";

// ffprobe's "width,height,frames" of a raw H.264 stream, or its failure; `err` gets its standard error.
std::string probe_h264(const std::filesystem::path& file, const std::string& bytes, std::string* err = nullptr) {
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = run_command_with_timeout(
      Command{"/usr/bin/ffprobe",
              {"-v", "error", "-f", "h264", "-count_frames", "-show_entries", "stream=width,height,nb_read_frames",
               "-of", "csv=p=0", file.string()},
              {},
              {}},
      std::chrono::seconds(20), "ffprobe");
  std::filesystem::remove(file);
  if (!r.ok()) return r.error().message;
  if (err) *err = r.output().err;
  return std::string(trim_ascii(r.output().out));
}

// The Annex-B buffer's NAL units (start codes dropped).
std::vector<std::string> units_of(const std::string& annexb) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= annexb.size(); ++i) {
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexb.size();
    if (k + 1 < starts.size() && end > starts[k] && annexb[end - 1] == 0) --end;
    out.push_back(annexb.substr(starts[k], end - starts[k]));
  }
  return out;
}

// The first 16 hex digits of a unit's SHA-1, as the simulator logs them.
std::string short_sha1(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}


// Everything the process writes to standard error while it lives (the console's diagnostics go there).
class StderrCapture {
 public:
  StderrCapture() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("rtsp_stderr_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    const std::string seen = text();
    std::filesystem::remove(path_);
    std::fputs(seen.c_str(), stderr);  // still shown with the test's output
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// A slice unit's frame_num: after the header byte come first_mb_in_slice, slice_type and the picture parameter
// set id (Exp-Golomb), then frame_num in `bits` bits (the synthetic stream has no emulation bytes there).
int frame_num_of(const std::string& unit, int bits) {
  std::size_t pos = 8;
  const auto bit = [&] {
    const int b = (static_cast<unsigned char>(unit[pos / 8]) >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  };
  const auto ue = [&] {
    int zeros = 0;
    while (!bit()) ++zeros;
    int v = 0;
    for (int i = 0; i < zeros; ++i) v = v * 2 + bit();
    return (1 << zeros) - 1 + v;
  };
  ue();
  ue();
  ue();
  int v = 0;
  for (int i = 0; i < bits; ++i) v = v * 2 + bit();
  return v;
}

int nal_type(const std::string& unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }

class RtspSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available() || !std::filesystem::exists("/usr/bin/ffprobe"))
      GTEST_SKIP() << "sim/ or ffprobe is absent: simulator tests skipped";
    ::setenv("VORNALE_RTSP_USER", "abcd", 1);
    ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    dir_ = std::filesystem::temp_directory_path() / ("rtsp_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto box = sim_->call("POST", "/boxes", {{"slots", 4}});
    ip_ = box.value("ip", "");
    ASSERT_FALSE(ip_.empty()) << box.dump();
    manager_ = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
    auto started = relay_start(relay_, manager_, CONFIG);
    ASSERT_TRUE(started) << started.error();
    port_ = started->port;
  }
  void TearDown() override {
    sim_.reset();
    std::filesystem::remove_all(dir_);
    ::unsetenv("VORNALE_RTSP_USER");
    ::unsetenv("VORNALE_RTSP_PASSWORD");
  }
  json instance(int slot, json rtsp = json::object()) {
    rtsp["user"] = "abcd";
    rtsp["password"] = "wxyz";
    return sim_->add_instance(ip_, slot, {{"knobs", {{"rtsp", rtsp}}}});
  }
  json logs(const json& inst, const std::string& kind) { return sim_->logs(inst["id"].get<std::string>(), kind); }
  std::string stream_device(const json& inst) { return ip_ + ":" + std::to_string(inst["rtspPort"].get<int>()); }
  std::string target(const json& inst, const std::string& extra = "") {
    return "/stream?engine=rtsp&device=" + stream_device(inst) + extra;
  }
  std::string probe(const std::string& bytes) { return probe_h264(dir_ / "viewer.h264", bytes); }
  // (method, CSeq) of each request the instance's RTSP server logged, with the Digest verdict.
  std::vector<std::string> requests(const json& inst) {
    std::vector<std::string> out;
    for (const auto& e : logs(inst, "rtsp"))
      out.push_back(e["method"].get<std::string>() + " " + std::to_string(e["cseq"].get<int>()) + " " +
                    e["digest"].get<std::string>());
    return out;
  }

  // Connects a viewer, passes its meta and configuration messages and returns the units of its next `count`
  // access units, one list per message.
  std::vector<std::vector<std::string>> watch(Client& viewer, const json& inst, int count) {
    std::vector<std::vector<std::string>> out;
    if (viewer.connect(port_, target(inst)) != "") return out;
    auto meta = viewer.read(30s);
    auto config = viewer.read(10s);
    if (!meta || !meta->text || !config || config->text) return out;
    for (int i = 0; i < count; ++i) {
      auto m = viewer.read(10s);
      if (!m || m->text || m->data.empty() || m->data[0] != 1) break;
      out.push_back(units_of(m->data.substr(1)));
    }
    return out;
  }
  // The short hashes of every access unit the instance's server sent, one list per unit.
  std::set<std::vector<std::string>> sent_units(const json& inst) {
    std::set<std::vector<std::string>> out;
    for (const auto& e : logs(inst, "rtsp-media"))
      if (e.contains("units")) out.insert(e["units"].get<std::vector<std::string>>());
    return out;
  }

  test::TraceCapture trace_;
  std::unique_ptr<testing::Sim> sim_;
  std::filesystem::path dir_;
  std::string ip_;
  std::shared_ptr<SessionManager> manager_;
  RelayState relay_;
  std::uint16_t port_ = 0;
};

TEST_F(RtspSim, MasterGetsMetaConfigAndDecodableUnitsAndItsOpsBecomeDatagrams) {
  StderrCapture err;
  const auto inst = instance(1);
  const std::string identity = ip_ + ":" + std::to_string(inst["adbPort"].get<int>());
  Client master;
  ASSERT_EQ(master.connect(port_, target(inst, "&ctrlPort=" + std::to_string(inst["boxControlPort"].get<int>()) +
                                                 "&identity=" + identity)),
            "");
  auto meta = master.read(30s);
  ASSERT_TRUE(meta && meta->text);
  EXPECT_EQ(meta->data, CONTROLLED_META_718X1270);
  auto config = master.read();
  ASSERT_TRUE(config && !config->text);
  ASSERT_GT(config->data.size(), 6u);
  EXPECT_EQ(config->data.substr(0, 6), std::string("\x01\x00\x00\x00\x01\x67", 6));
  std::string stream = config->data.substr(1);
  for (int i = 0; i < 45; ++i) {
    auto m = master.read(10s);
    ASSERT_TRUE(m && !m->text) << "access unit " << i;
    ASSERT_EQ(m->data[0], 1);
    stream += m->data.substr(1);
  }
  EXPECT_EQ(probe(stream), "718,1270,45");
  const auto connected = err.text();
  const auto line = connected.find("[rtsp] 已连接 " + stream_device(inst) + " session=");
  ASSERT_NE(line, std::string::npos) << connected;
  EXPECT_NE(connected.find(" video=stream=0 lgcmd=ok\n", line), std::string::npos) << connected;

  EXPECT_EQ(requests(inst), (std::vector<std::string>{"DESCRIBE 1 missing", "DESCRIBE 2 ok", "SETUP 3 ok", "SETUP 4 ok",
                                                      "PLAY 5 ok", "PLAY 90 ok"}));

  ASSERT_TRUE(master.send_text(R"({"op":"touch","x":100,"y":50})"));
  ASSERT_TRUE(master.send_text(R"({"op":"key","key":6})"));
  ASSERT_TRUE(master.send_text(R"({"op":"rotate"})"));
  ASSERT_TRUE(master.send_text(R"({"op":"tap","x":10,"y":10})"));
  ASSERT_TRUE(eventually([&] { return logs(inst, "box-control").size() == 4; }, 5s));
  const auto sent = logs(inst, "box-control");
  EXPECT_EQ(sent[0]["bytes"], "00140200010100000053003c00000000031e01e0");
  EXPECT_EQ(sent[1]["bytes"], "000c06000000010100000006");
  EXPECT_EQ(sent[2]["action"], "down");
  EXPECT_EQ(sent[3]["action"], "up");
  // The 16 ms between a tap's press and release is measured in bench/: arrival times on a loaded machine jitter.

  master.close();
  ASSERT_TRUE(eventually([&] { return requests(inst).size() == 7; }, 5s));
  EXPECT_EQ(requests(inst).back(), "TEARDOWN 91 ok");
  EXPECT_TRUE(eventually([&] { return !trace_.lines_with({"lane=ws-rtsp", "viewer_out"}).empty(); }));
}

TEST_F(RtspSim, ViewersShareOneConnectionAndTheLastOneTearsItDown) {
  const auto inst = instance(1, {{"malformed", true}, {"mtu", 600}, {"chaff", true}, {"textBetweenFrames", true},
                                 {"framesBefore", true}});
  Client a, b;
  ASSERT_EQ(a.connect(port_, target(inst)), "");
  ASSERT_EQ(b.connect(port_, target(inst, "&role=viewer")), "");
  for (Client* c : {&a, &b}) {
    auto meta = c->read(30s);
    ASSERT_TRUE(meta && meta->text);
    EXPECT_NE(meta->data.find(R"("text":false,"touch":false)"), std::string::npos);
  }
  // Units come out byte for byte as the server sent them, the broken packets mixed in leaving no trace.
  std::set<std::string> received;
  for (int i = 0; i < 30; ++i) {
    auto m = a.read(10s);
    ASSERT_TRUE(m && !m->text);
    for (const auto& u : units_of(m->data.substr(1))) received.insert(short_sha1(u));
  }
  std::set<std::string> sent;
  for (const auto& e : logs(inst, "rtsp-media"))
    for (const auto& u : e["units"]) sent.insert(u.get<std::string>());
  for (const auto& h : received) EXPECT_TRUE(sent.count(h)) << h;
  EXPECT_GT(received.size(), 10u);

  ASSERT_TRUE(b.send_text(R"({"op":"touch","x":1,"y":1})"));
  ASSERT_TRUE(b.send_text(R"({"op":"keyframe"})"));
  EXPECT_TRUE(eventually([&] {
    const auto r = requests(inst);
    return std::count(r.begin(), r.end(), "PLAY 90 ok") == 3;
  }));
  const auto r = requests(inst);
  EXPECT_EQ(std::count(r.begin(), r.end(), "DESCRIBE 2 ok"), 1) << "one connection for both viewers";
  EXPECT_TRUE(logs(inst, "box-control").empty());

  b.close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests(inst).back().rfind("TEARDOWN", 0), std::string::npos) << "a viewer is still watching";
  a.close();
  ASSERT_TRUE(eventually([&] { return requests(inst).back() == "TEARDOWN 91 ok"; }, 5s));

  Client again;
  ASSERT_EQ(again.connect(port_, target(inst)), "");
  ASSERT_TRUE(again.read(30s));
  const auto fresh = requests(inst);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "DESCRIBE 1 missing"), 2) << "the next viewer connects afresh";
}

TEST_F(RtspSim, AFannedOutTouchReachesTheOtherInstanceRescaledToItsCanvas) {
  const auto one = instance(1);
  const auto two = instance(2);
  const auto identity = [&](const json& inst) { return ip_ + ":" + std::to_string(inst["adbPort"].get<int>()); };
  const auto controlled = [&](const json& inst) {
    return target(inst, "&ctrlPort=" + std::to_string(inst["boxControlPort"].get<int>()) + "&identity=" + identity(inst));
  };
  Client a, b;
  ASSERT_EQ(a.connect(port_, controlled(one)), "");
  ASSERT_EQ(b.connect(port_, controlled(two)), "");
  ASSERT_TRUE(a.read(30s));
  ASSERT_TRUE(b.read(30s));
  ASSERT_TRUE(b.send_text(R"({"op":"canvas","w":399,"h":960})"));
  std::this_thread::sleep_for(200ms);  // the canvas op is handled before the fan-out below reaches b's channel
  ASSERT_TRUE(a.send_text(json({{"op", "touch"}, {"x", 100}, {"y", 50},
                                {"targets", {identity(one), "10.9.9.9:5555", identity(two), 7}}}).dump()));
  ASSERT_TRUE(eventually([&] { return logs(one, "box-control").size() == 1 && logs(two, "box-control").size() == 1; }));
  std::this_thread::sleep_for(200ms);
  const auto own = logs(one, "box-control");
  const auto other = logs(two, "box-control");
  ASSERT_EQ(own.size(), 1u) << "the own channel gets the touch once";
  EXPECT_EQ(own[0]["x"], 83);
  EXPECT_EQ(own[0]["y"], 60);
  ASSERT_EQ(other.size(), 1u);
  // x 100 -> 50 and y 50 -> 100 on 399x960; then exchanged onto the box's axes.
  EXPECT_EQ(other[0]["x"], 42);
  EXPECT_EQ(other[0]["y"], 120);
  EXPECT_EQ(other[0]["width"], 399);
  EXPECT_EQ(other[0]["height"], 960);
}

TEST_F(RtspSim, ADroppedConnectionKeepsItsViewersAndTheNextViewerConnectsAfresh) {
  StderrCapture err;
  const auto inst = instance(1, {{"dropAfterFrames", 15}});
  Client first;
  ASSERT_EQ(first.connect(port_, target(inst)), "");
  ASSERT_TRUE(first.read(30s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs(inst, "rtsp-conn"))
      if (e["event"] == "dropped") return true;
    return false;
  }, 10s));
  std::this_thread::sleep_for(300ms);
  Client second;
  ASSERT_EQ(second.connect(port_, target(inst)), "");
  auto meta = second.read(30s);
  ASSERT_TRUE(meta && meta->text);
  const auto r = requests(inst);
  EXPECT_EQ(std::count(r.begin(), r.end(), "DESCRIBE 1 missing"), 2);
  EXPECT_TRUE(first.send_text(R"({"op":"keyframe"})")) << "the first viewer is still connected";
  EXPECT_NE(err.text().find("[rtsp] 读循环结束（" + stream_device(inst) + "）\n"), std::string::npos) << err.text();
}

TEST_F(RtspSim, ASilentServerFailsEveryWaitingViewerWithTheConnectTimeout) {
  const auto inst = instance(1, {{"neverAnswer", true}});
  const std::string expected =
      json({{"message", "连接 " + stream_device(inst) + " 超时"}, {"type", "error"}}).dump();
  Client first, second;
  ASSERT_EQ(first.connect(port_, target(inst)), "");
  ASSERT_EQ(second.connect(port_, target(inst)), "");
  // The second waits behind the first's connect, then tries its own: 8 s each.
  for (Client* c : {&first, &second}) {
    auto m = c->read(20s);
    ASSERT_TRUE(m && m->text);
    EXPECT_EQ(m->data, expected);
  }
}

TEST_F(RtspSim, ConnectFailuresReachTheViewerAsErrorMessages) {
  struct Case {
    json knobs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"auth", "none"}}, "DESCRIBE 认证未通过"},
      {{{"auth", "twice401"}}, "DESCRIBE 认证未通过"},
      {{{"auth", "noNonce"}}, "401 响应里没有 nonce"},
      {{{"auth", "unclosedNonce"}}, "401 响应里没有 nonce"},
      {{{"rawSdp", "v=0\r\nm=audio 0 RTP/AVP 0\r\na=control:stream=0\r\n"}}, "SDP 里没有 video track"},
      {{{"status", {{"DESCRIBE", 404}}}}, "DESCRIBE 失败: RTSP/1.0 404 Not Found"},
      {{{"noVideo", true}}, "SDP 里没有 video track"},
      {{{"status", {{"SETUP", 454}}}}, "SETUP video 失败: RTSP/1.0 454 Session Not Found"},
      {{{"noSession", true}}, "SETUP 响应里没有 Session"},
      {{{"status", {{"PLAY", 500}}}}, "PLAY 失败: RTSP/1.0 500 Error"},
      {{{"hugeHead", true}}, "RTSP 响应超长（可能协议不同步）"},
      {{{"badContentLength", true}}, "SDP 里没有 video track"},  // no body: the SDP is left over, not read
  };
  int slot = 1;
  for (const auto& c : cases) {
    const auto inst = instance(slot, c.knobs);
    Client v;
    ASSERT_EQ(v.connect(port_, target(inst)), "");
    auto m = v.read(15s);
    ASSERT_TRUE(m && m->text) << c.error;
    EXPECT_EQ(m->data, json({{"message", c.error}, {"type", "error"}}).dump()) << c.error;
    EXPECT_FALSE(v.read(5s)) << "the connection ends after the message";
    EXPECT_FALSE(trace_.lines_with({"lane=ws-rtsp", "key=" + stream_device(inst), "ok=false"}).empty()) << c.error;
    sim_->call("DELETE", "/instances/" + inst["id"].get<std::string>());
  }
  // A body shorter than announced is taken as it is: the client goes on to SETUP, which the half-closed server
  // cannot answer.
  {
    const auto inst = instance(slot, {{"shortBody", true}});
    Client v;
    ASSERT_EQ(v.connect(port_, target(inst)), "");
    auto m = v.read(15s);
    ASSERT_TRUE(m && m->text);
    // Whether the end of the stream or the deadline is met first depends on when the server's FIN is seen.
    const auto closed = json({{"message", "RTSP 连接被对端关闭"}, {"type", "error"}}).dump();
    const auto timed_out = json({{"message", "连接 " + stream_device(inst) + " 超时"}, {"type", "error"}}).dump();
    EXPECT_TRUE(m->data == closed || m->data == timed_out) << m->data;
    const auto r = requests(inst);
    EXPECT_NE(std::find(r.begin(), r.end(), "SETUP 3 ok"), r.end());
  }
  // A closed port, and ports that are no 16-bit number (no message at all).
  for (const std::string& device : {ip_ + ":1", ip_ + ":", ip_ + ":70000"}) {
    Client v;
    ASSERT_EQ(v.connect(port_, "/stream?engine=rtsp&device=" + device), "");
    auto m = v.read(15s);
    if (device == ip_ + ":1") {
      ASSERT_TRUE(m && m->text);
      EXPECT_NE(m->data.find("连接 " + ip_ + ":1 失败: "), std::string::npos) << m->data;
    } else {
      EXPECT_FALSE(m) << device;
    }
  }
}

TEST_F(RtspSim, UnitsSurviveLostMarkersUnmarkedBurstsAndAnEndlessFragment) {
  // Markers lost: each unit goes out when the next timestamp starts, unchanged.
  {
    const auto inst = instance(1, {{"lostMarkers", true}});
    Client v;
    const auto units = watch(v, inst, 20);
    ASSERT_EQ(units.size(), 20u);
    const auto sent = sent_units(inst);
    for (const auto& au : units) {
      std::vector<std::string> hashes;
      for (const auto& u : au) hashes.push_back(short_sha1(u));
      EXPECT_TRUE(sent.count(hashes)) << "a unit the server sent, whole: " << au.size() << " NAL units";
    }
  }
  // 2,500 unmarked packets under one timestamp: the unit is cut after the 2,001st, the rest ends with the marker.
  {
    const auto inst = instance(2, {{"unmarkedBurst", 2500}});
    Client v;
    const auto units = watch(v, inst, 12);
    ASSERT_GE(units.size(), 6u);
    std::size_t cut = units.size();
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i].size() > 100) {
        cut = i;
        break;
      }
    ASSERT_LT(cut + 1, units.size()) << "the burst arrived";
    EXPECT_EQ(units[cut].size(), 2001u);
    EXPECT_TRUE(std::all_of(units[cut].begin(), units[cut].end(), [](const auto& u) { return nal_type(u) == 12; }));
    const auto& rest = units[cut + 1];
    ASSERT_GT(rest.size(), 499u);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.begin() + 499, [](const auto& u) { return nal_type(u) == 12; }));
    EXPECT_NE(nal_type(rest[499]), 12) << "the frame's own units follow the fillers in the same unit";
  }
  // An FU-A of 18 MiB that never ends: dropped at the 16 MiB cap, the stream goes on.
  {
    const auto inst = instance(3, {{"endlessFuA", 18 << 20}});
    Client v;
    const auto units = watch(v, inst, 20);
    EXPECT_EQ(units.size(), 20u) << "the read loop kept going";
    const auto logged = logs(inst, "rtsp-media");
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const json& e) { return e.contains("endlessFuA"); }));
    for (const auto& au : units)
      for (const auto& u : au) EXPECT_LT(u.size(), 1u << 20) << "no piece of the endless fragment came out";
  }
}

TEST_F(RtspSim, BaselineFrameNumGapsAreRenumberedOnlyWhereTheStreamAllowsIt) {
  struct Case {
    json baseline;
    std::vector<int> expected;  // frame_num of the slices from an IDR on
  };
  const std::vector<Case> cases = {
      {{{"frameNums", {0, 1, 2, 4, 5}}}, {0, 1, 2, 3, 4}},
      {{{"frameNums", {0, 1, 2, 4, 5}}, {"profile", 77}}, {0, 1, 2, 4, 5}},
      {{{"frameNums", {0, 1, 2, 4, 5}}, {"refs", 2}}, {0, 1, 2, 4, 5}},
      {{{"frameNums", {0, 1, 2, 4, 5}}, {"gaps", 0}}, {0, 1, 2, 4, 5}},
  };
  int slot = 1;
  for (const auto& c : cases) {
    const auto inst = instance(slot++, {{"baseline", c.baseline}});
    Client v;
    const auto units = watch(v, inst, 16);
    ASSERT_EQ(units.size(), 16u) << c.baseline.dump();
    // Cycles that start at an IDR (a second PLAY restarts the list, so only whole cycles are judged).
    std::vector<std::vector<int>> cycles;
    for (const auto& au : units)
      for (const auto& u : au) {
        if (nal_type(u) == 5) cycles.emplace_back();
        if ((nal_type(u) == 5 || nal_type(u) == 1) && !cycles.empty()) cycles.back().push_back(frame_num_of(u, 4));
      }
    ASSERT_GE(cycles.size(), 2u) << c.baseline.dump();
    for (std::size_t i = 0; i + 1 < cycles.size(); ++i) EXPECT_EQ(cycles[i], c.expected) << c.baseline.dump();
  }
}

TEST_F(RtspSim, AStalledStreamKeepsItsViewerAndResumesOnTheSameConnection) {
  StderrCapture err;
  const auto inst = instance(1, {{"stallAfterFrames", 10}});
  Client v;
  ASSERT_EQ(watch(v, inst, 1).size(), 1u);
  // Past the read loop's 5 s time-out with nothing arriving (the server stops after its 10th unit).
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(err.text().find("读循环结束"), std::string::npos) << err.text();
  sim_->call("POST", "/instances/" + inst["id"].get<std::string>() + "/knobs",
             {{"rtsp", {{"user", "abcd"}, {"password", "wxyz"}}}});
  for (int i = 0; i < 15; ++i) {
    auto m = v.read(10s);
    ASSERT_TRUE(m && !m->text) << "unit " << i + 2 << ": frames flow again after the stall";
  }
  const auto r = requests(inst);
  EXPECT_EQ(std::count(r.begin(), r.end(), "DESCRIBE 2 ok"), 1) << "no new connection";
}

// The tap's and the swipe's datagrams as the kernel stamped them on arrival at a UDP socket of the test's own.
TEST_F(RtspSim, TapAndSwipeDatagramsKeepTheirSpacing) {
  const auto inst = instance(1);
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  const int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  Client master;
  ASSERT_EQ(master.connect(port_, target(inst, "&ctrlPort=" + std::to_string(ntohs(addr.sin_port)))), "");
  ASSERT_TRUE(master.read(30s));
  ASSERT_TRUE(master.send_text(R"({"op":"tap","x":10,"y":10})"));
  ASSERT_TRUE(master.send_text(R"({"op":"swipe","x1":10,"y1":10,"x2":300,"y2":600})"));
  std::vector<double> at;  // ms
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 16; ++i) {
    pollfd pfd{sock, POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 10000), 0) << "datagram " << i;
    char data[128];
    char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(sock, &msg, 0);
    ASSERT_GT(n, 0);
    sizes.push_back(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at.push_back(ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
      }
  }
  ::close(sock);
  ASSERT_EQ(at.size(), 16u);
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n == 20; }));
  EXPECT_GE(at[1] - at[0], 16.0) << "tap press to release";
  for (int i = 3; i < 15; ++i) EXPECT_GE(at[i + 1] - at[i], 12.0) << "swipe datagram " << i - 1;
}

// The box reclaims a session after 65 s without a request: the client's OPTIONS every 30 s keep it, so a viewer
// still gets pictures after 70 s. (A minute of wall time: the keep-alive period is fixed.)
TEST_F(RtspSim, AStreamKeptPastTheSessionTimeOutStaysUp) {
  const auto inst = instance(1);
  Client viewer;
  ASSERT_EQ(viewer.connect(port_, target(inst, "&role=viewer")), "");
  const auto until = std::chrono::steady_clock::now() + 70s;
  int units = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(viewer.read(10s)) << "the stream stopped after " << units << " units";
    ++units;
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(viewer.read(10s)) << "pictures still come after 70 s";
  const auto r = requests(inst);
  EXPECT_EQ(std::count(r.begin(), r.end(), "OPTIONS 92 ok"), 2) << "keep-alive at 30 s and 60 s";
  for (const auto& e : logs(inst, "rtsp-conn")) EXPECT_NE(e["event"], "reclaimed");
}


TEST(RtspGst, AMasterWatchesGStreamersServerAtTheCroppedSize) {
  if (!testing::gst_rtsp_server_installed()) GTEST_SKIP() << "GStreamer's RTSP server is not installed (scripts/setup)";
  test::TraceCapture trace;
  StderrCapture err;
  ::setenv("VORNALE_RTSP_USER", "abcd", 1);
  ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
  testing::GstPeer peer("abcd", "wxyz");
  ASSERT_TRUE(peer.ready());
  auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
  RelayState relay;
  auto started = relay_start(relay, manager, CONFIG);
  ASSERT_TRUE(started) << started.error();
  Client master;
  ASSERT_EQ(master.connect(started->port, "/stream?engine=rtsp&device=127.0.0.1:" + std::to_string(peer.port()) +
                                              "&ctrlPort=" + std::to_string(testing::free_port())),
            "");
  auto meta = master.read(30s);
  ASSERT_TRUE(meta && meta->text);
  EXPECT_EQ(meta->data, CONTROLLED_META_718X1270);
  auto config = master.read(10s);
  ASSERT_TRUE(config && !config->text);
  EXPECT_EQ(config->data.substr(0, 6), std::string("\x01\x00\x00\x00\x01\x67", 6));
  const auto connected = err.text();
  const auto line = connected.find("[rtsp] 已连接 127.0.0.1:" + std::to_string(peer.port()) + " session=");
  ASSERT_NE(line, std::string::npos) << connected;
  EXPECT_NE(connected.find(" lgcmd=unavailable\n", line), std::string::npos) << "GStreamer offers no control track";
  std::string stream = config->data.substr(1);
  for (int i = 0; i < 30; ++i) {
    auto m = master.read(10s);
    ASSERT_TRUE(m && !m->text) << "access unit " << i;
    stream += m->data.substr(1);
  }
  std::string decode_err;
  const std::string probed =
      probe_h264(std::filesystem::temp_directory_path() / ("rtsp_gst_" + std::to_string(::getpid()) + ".h264"), stream,
                 &decode_err);
  EXPECT_EQ(decode_err, "") << "ffmpeg decodes every unit without an error";
  // GStreamer repeats the parameter sets before every slice of a key frame; without access-unit delimiters the
  // raw parser counts those slices as pictures of their own, so the count is at least the units received.
  ASSERT_EQ(probed.rfind("718,1270,", 0), 0u) << probed;
  EXPECT_GE(std::stoi(probed.substr(9)), 30) << probed;
  master.close();
  EXPECT_TRUE(eventually([&] { return !trace.lines_with({"lane=ws-rtsp", "viewer_out"}).empty(); }));
  EXPECT_TRUE(eventually([&] {
    const auto& r = peer.requests();
    return std::find(r.begin(), r.end(), "teardown") != r.end();
  })) << "the last viewer leaving tears the session down on the server";
  ::unsetenv("VORNALE_RTSP_USER");
  ::unsetenv("VORNALE_RTSP_PASSWORD");
}


}  // namespace
}  // namespace vornale
