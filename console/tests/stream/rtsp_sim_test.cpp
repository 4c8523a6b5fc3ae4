// The RTSP road end to end: relay viewers with engine=rtsp watching simulated boxes' RTSP servers (Digest,
// interleaved H.264 packetized from an ffmpeg clip) and driving their UDP control services. ffprobe decodes
// what a viewer received; the simulator's logs show what the console sent.
#include "stream/adb_parser.hpp"
#include "stream/relay_listener.hpp"
#include "stream/session_manager.hpp"
#include "support/child_process.hpp"

#include "relay_test_support.hpp"
#include "relay_ws_client.hpp"
#include "sim_harness.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <set>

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
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffprobe opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  // Raw H.264 has no container to name its format or hold a frame total, hence the forced format
  // and -count_frames, which makes ffprobe decode the stream and count.
  auto r = run_command_with_timeout(
      Command{"/usr/bin/ffprobe",
              {"-v", "error", "-f", "h264", "-count_frames", "-show_entries", "stream=width,height,nb_read_frames",
               "-of", "csv=p=0", file.string()},
              {},
              {}},
      std::chrono::seconds(20), "ffprobe");
  // Removed before the result is looked at, so a failed probe leaves no file behind.
  std::filesystem::remove(file);
  // A failure is returned as text in place of the numbers. It cannot equal an expected
  // "width,height,frames", so the comparison fails and prints the reason; err stays untouched.
  if (!r.ok()) return r.error().message;
  if (err) *err = r.output().err;
  return std::string(trim_ascii(r.output().out));
}

// The Annex-B buffer's NAL units (start codes dropped).
std::vector<std::string> units_of(const std::string& annexb) {
  std::vector<std::size_t> starts;
  // Searching for the three-byte form finds four-byte start codes too, one position later. The
  // extra step of 2, with the loop's own increment, moves past the code just matched.
  for (std::size_t i = 0; i + 3 <= annexb.size(); ++i) {
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, less one zero if that code has four bytes. In
    // 00 00 00 01 67 42 00 00 00 01 68 the starts are 4 and 10; the first end is 10 - 3 = 7, the
    // zero at index 6 lowers it to 6, and the unit is 67 42. The last unit runs to the end of the
    // buffer.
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
  // Eight digest bytes at two digits each give the 16, high half first: 0x3a becomes "3a".
  for (unsigned i = 0; i < 8; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

class RtspSim : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here, and GoogleTest then leaves out the test body but
  // still calls TearDown. The credentials put in the environment match the ones instance() gives
  // each simulated server.
  void SetUp() override {
    if (!testing::sim_available() || !std::filesystem::exists("/usr/bin/ffprobe"))
      GTEST_SKIP() << "sim/ or ffprobe is absent: simulator tests skipped";
    ::setenv("VORNALE_RTSP_USER", "abcd", 1);
    ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("rtsp_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto box = sim_->call("POST", "/boxes", {{"slots", 4}});
    // An answer without an ip yields an empty string, which the next assertion reports together
    // with the whole answer.
    ip_ = box.value("ip", "");
    ASSERT_FALSE(ip_.empty()) << box.dump();
    // The scrcpy server path need not exist, because each stream opened by this fixture asks for
    // engine=rtsp.
    manager_ = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
    auto started = relay_start(relay_, manager_, CONFIG);
    ASSERT_TRUE(started) << started.error();
    port_ = started->port;
  }
  // The simulator goes first, while relay_ and manager_ still exist; those two are destroyed
  // later, with the fixture's members.
  void TearDown() override {
    sim_.reset();
    std::filesystem::remove_all(dir_);
    ::unsetenv("VORNALE_RTSP_USER");
    ::unsetenv("VORNALE_RTSP_PASSWORD");
  }
  // The caller's knobs are taken by value and the credentials are written over them, so a test
  // cannot change user or password through the knobs.
  json instance(int slot, json rtsp = json::object()) {
    rtsp["user"] = "abcd";
    rtsp["password"] = "wxyz";
    return sim_->add_instance(ip_, slot, {{"knobs", {{"rtsp", rtsp}}}});
  }
  json logs(const json& inst, const std::string& kind) { return sim_->logs(inst["id"].get<std::string>(), kind); }
  std::string stream_device(const json& inst) { return ip_ + ":" + std::to_string(inst["rtspPort"].get<int>()); }
  // The query already holds two parameters, so extra has to begin with '&'.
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

  // Members are destroyed in reverse order, so the trace, declared first, outlives the relay and
  // the manager, and relay_ goes before the manager_ it was started with.
  test::TraceCapture trace_;
  std::unique_ptr<testing::Sim> sim_;
  std::filesystem::path dir_;
  std::string ip_;
  std::shared_ptr<SessionManager> manager_;
  RelayState relay_;
  std::uint16_t port_ = 0;
};

TEST_F(RtspSim, MasterGetsMetaConfigAndDecodableUnitsAndItsOpsBecomeDatagrams) {
  const auto inst = instance(1);
  // The identity uses the instance's adb port, unlike the device parameter, which uses its RTSP
  // port.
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
  // A media message is one byte, here 1, followed by Annex-B data. The start code is followed by
  // 0x67, a sequence parameter set. The length 6 is needed because the literal contains NULs.
  EXPECT_EQ(config->data.substr(0, 6), std::string("\x01\x00\x00\x00\x01\x67", 6));
  // The leading byte is dropped from each message, so the joined rest is a plain H.264 stream that
  // ffprobe can read.
  std::string stream = config->data.substr(1);
  for (int i = 0; i < 45; ++i) {
    auto m = master.read(10s);
    ASSERT_TRUE(m && !m->text) << "access unit " << i;
    ASSERT_EQ(m->data[0], 1);
    stream += m->data.substr(1);
  }
  // The 45 access units must decode to exactly 45 pictures at the cropped size; the configuration
  // message adds parameter sets but no picture.
  EXPECT_EQ(probe(stream), "718,1270,45");

  // The first DESCRIBE goes out without credentials to obtain the nonce, and every later request
  // must carry a valid Digest. The numbering jumps from 5 to 90 for the PLAY sent after the stream
  // has started.
  EXPECT_EQ(requests(inst), (std::vector<std::string>{"DESCRIBE 1 missing", "DESCRIBE 2 ok", "SETUP 3 ok", "SETUP 4 ok",
                                                      "PLAY 5 ok", "PLAY 90 ok"}));

  ASSERT_TRUE(master.send_text(R"({"op":"touch","x":100,"y":50})"));
  ASSERT_TRUE(master.send_text(R"({"op":"key","key":6})"));
  ASSERT_TRUE(master.send_text(R"({"op":"rotate"})"));
  ASSERT_TRUE(master.send_text(R"({"op":"tap","x":10,"y":10})"));
  // Four ops make four datagrams: one for the touch, one for the key, none for rotate, and two for
  // the tap, its press and its release.
  ASSERT_TRUE(eventually([&] { return logs(inst, "box-control").size() == 4; }, 5s));
  const auto sent = logs(inst, "box-control");
  EXPECT_EQ(sent[0]["bytes"], "00140200010100000053003c00000000031e01e0");
  EXPECT_EQ(sent[1]["bytes"], "000c06000000010100000006");
  EXPECT_EQ(sent[2]["action"], "down");
  EXPECT_EQ(sent[3]["action"], "up");
  // The 16 ms between a tap's press and release is measured in bench/: arrival times on a loaded machine jitter.

  master.close();
  // The six requests checked above plus the TEARDOWN make seven.
  ASSERT_TRUE(eventually([&] { return requests(inst).size() == 7; }, 5s));
  EXPECT_EQ(requests(inst).back(), "TEARDOWN 91 ok");
  EXPECT_TRUE(eventually([&] { return !trace_.lines_with({"lane=ws-rtsp", "viewer_out"}).empty(); }));
}

TEST_F(RtspSim, ViewersShareOneConnectionAndTheLastOneTearsItDown) {
  const auto inst = instance(1, {{"malformed", true}, {"mtu", 600}, {"chaff", true}, {"textBetweenFrames", true},
                                 {"framesBefore", true}});
  Client a, b;
  // Neither viewer names a control port, which is why the meta below must report text and touch as
  // unavailable.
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
    // Hashing single units rather than messages makes the comparison independent of how the relay
    // groups them.
    for (const auto& u : units_of(m->data.substr(1))) received.insert(short_sha1(u));
  }
  std::set<std::string> sent;
  for (const auto& e : logs(inst, "rtsp-media"))
    for (const auto& u : e["units"]) sent.insert(u.get<std::string>());
  // Only one direction is checked, because the server may have sent units this viewer never read.
  for (const auto& h : received) EXPECT_TRUE(sent.count(h)) << h;
  // Without this an empty set would pass the loop above. Identical units, such as repeated
  // parameter sets, count once in the set.
  EXPECT_GT(received.size(), 10u);

  // The touch goes first on the same connection, so it has reached the relay before the keyframe
  // op whose effect is awaited next. That gives meaning to the empty control log checked further
  // down.
  ASSERT_TRUE(b.send_text(R"({"op":"touch","x":1,"y":1})"));
  ASSERT_TRUE(b.send_text(R"({"op":"keyframe"})"));
  EXPECT_TRUE(eventually([&] {
    const auto r = requests(inst);
    // The single viewer of the first test caused one such PLAY. Here two viewers and one keyframe
    // op make three, all with the same CSeq 90.
    return std::count(r.begin(), r.end(), "PLAY 90 ok") == 3;
  }));
  const auto r = requests(inst);
  EXPECT_EQ(std::count(r.begin(), r.end(), "DESCRIBE 2 ok"), 1) << "one connection for both viewers";
  EXPECT_TRUE(logs(inst, "box-control").empty());

  b.close();
  // An unwanted TEARDOWN cannot be polled for, so the test allows some time for one to show up
  // before checking that the last request is something else.
  std::this_thread::sleep_for(300ms);
  // Searching backwards from position 0 can match only at the start, so npos means the text does
  // not begin with TEARDOWN.
  EXPECT_EQ(requests(inst).back().rfind("TEARDOWN", 0), std::string::npos) << "a viewer is still watching";
  a.close();
  ASSERT_TRUE(eventually([&] { return requests(inst).back() == "TEARDOWN 91 ok"; }, 5s));

  Client again;
  ASSERT_EQ(again.connect(port_, target(inst)), "");
  ASSERT_TRUE(again.read(30s));
  const auto fresh = requests(inst);
  // The log covers the instance's whole life: one opening DESCRIBE from the shared connection and
  // one from the new one.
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
  // The targets include the sender itself, an address no viewer here uses, and a number in place
  // of a string. Just the two real instances may receive a datagram, and the sender must not get a
  // second one for being listed.
  ASSERT_TRUE(a.send_text(json({{"op", "touch"}, {"x", 100}, {"y", 50},
                                {"targets", {identity(one), "10.9.9.9:5555", identity(two), 7}}}).dump()));
  ASSERT_TRUE(eventually([&] { return logs(one, "box-control").size() == 1 && logs(two, "box-control").size() == 1; }));
  // The poll above stops as soon as both counts reach one. This pause lets a duplicate arrive
  // before the counts are checked again.
  std::this_thread::sleep_for(200ms);
  const auto own = logs(one, "box-control");
  const auto other = logs(two, "box-control");
  ASSERT_EQ(own.size(), 1u) << "the own channel gets the touch once";
  EXPECT_EQ(own[0]["x"], 83);
  EXPECT_EQ(own[0]["y"], 60);
  ASSERT_EQ(other.size(), 1u);
  // x 100 -> 50 and y 50 -> 100 on 399x960; then exchanged onto the box's axes.
  EXPECT_EQ(other[0]["x"], 42);
  // The exchange swaps the axes and scales by the canvas: x is 100 * 399 / 960 = 41.6, rounded to
  // 42, and y is 50 * 960 / 399 = 120.3, rounded to 120.
  EXPECT_EQ(other[0]["y"], 120);
  EXPECT_EQ(other[0]["width"], 399);
  EXPECT_EQ(other[0]["height"], 960);
}

TEST_F(RtspSim, ADroppedConnectionKeepsItsViewersAndTheNextViewerConnectsAfresh) {
  const auto inst = instance(1, {{"dropAfterFrames", 15}});
  Client first;
  ASSERT_EQ(first.connect(port_, target(inst)), "");
  ASSERT_TRUE(first.read(30s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs(inst, "rtsp-conn"))
      if (e["event"] == "dropped") return true;
    return false;
  }, 10s));
  // The simulator logs the drop on its own side; this gives the console time to notice before the
  // next viewer arrives.
  std::this_thread::sleep_for(300ms);
  Client second;
  ASSERT_EQ(second.connect(port_, target(inst)), "");
  auto meta = second.read(30s);
  ASSERT_TRUE(meta && meta->text);
  const auto r = requests(inst);
  // Two opening DESCRIBEs match the two viewers' connects, so the drop itself has not led to a
  // reconnect by now.
  EXPECT_EQ(std::count(r.begin(), r.end(), "DESCRIBE 1 missing"), 2);
  EXPECT_TRUE(first.send_text(R"({"op":"keyframe"})")) << "the first viewer is still connected";
}

TEST_F(RtspSim, ASilentServerFailsEveryWaitingViewerWithTheConnectTimeout) {
  const auto inst = instance(1, {{"neverAnswer", true}});
  const std::string expected =
      json({{"message", "连接 " + stream_device(inst) + " 超时"}, {"type", "error"}}).dump();
  Client first, second;
  ASSERT_EQ(first.connect(port_, target(inst)), "");
  // The WebSocket itself is accepted even though the box never answers; the failure arrives
  // afterwards as a message.
  ASSERT_EQ(second.connect(port_, target(inst)), "");
  // The second waits behind the first's connect, then tries its own: 8 s each.
  for (Client* c : {&first, &second}) {
    // The second viewer may wait for two timeouts, 8 + 8 = 16 s from its connect, which 20 s
    // covers.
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
  // Each case breaks one step of the connect. Refused credentials give a fixed message whether the
  // server answers 401 once more or offers no Digest, while a failing status is quoted after the
  // method's name.
  const std::vector<Case> cases = {
      {{{"auth", "none"}}, "DESCRIBE 认证未通过"},
      {{{"auth", "twice401"}}, "DESCRIBE 认证未通过"},
      {{{"auth", "noNonce"}}, "401 响应里没有 nonce"},
      {{{"status", {{"DESCRIBE", 404}}}}, "DESCRIBE 失败: RTSP/1.0 404 Not Found"},
      {{{"noVideo", true}}, "SDP 里没有 video track"},
      {{{"status", {{"SETUP", 454}}}}, "SETUP video 失败: RTSP/1.0 454 Session Not Found"},
      {{{"noSession", true}}, "SETUP 响应里没有 Session"},
      {{{"status", {{"PLAY", 500}}}}, "PLAY 失败: RTSP/1.0 500 Error"},
      {{{"hugeHead", true}}, "RTSP 响应超长（可能协议不同步）"},
      {{{"badContentLength", true}}, "SDP 里没有 video track"},  // no body: the SDP is left over, not read
  };
  // The slot number never changes: each round deletes its instance before the next one is created
  // in the same slot.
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
  // A closed port, and ports that are no 16-bit number (no message at all).
  for (const std::string device : {ip_ + ":1", ip_ + ":", ip_ + ":70000"}) {
    Client v;
    ASSERT_EQ(v.connect(port_, "/stream?engine=rtsp&device=" + device), "");
    auto m = v.read(15s);
    // Port 1 is a valid number, so a connect is tried and its failure reported. The empty port and
    // 70000, above 65535, give the viewer no message.
    if (device == ip_ + ":1") {
      ASSERT_TRUE(m && m->text);
      // The text after the prefix is the connect error's own wording, so it is not compared.
      EXPECT_NE(m->data.find("连接 " + ip_ + ":1 失败: "), std::string::npos) << m->data;
    } else {
      EXPECT_FALSE(m) << device;
    }
  }
}

// GStreamer's RTSP server as the box, on 127.0.0.1 at a free port; stopped with the test.
class GstPeer {
 public:
  // The constructor returns early when the pipe or the spawn fails, leaving ready_ false, so
  // callers have to check ready() before using the port.
  GstPeer(const std::string& user, const std::string& password) : port_(testing::free_port()) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The duplicate made on
    // descriptor 1 does not inherit that flag, so the child keeps the pipe as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // argv needs writable character pointers, so the arguments live in named strings that last
    // until the spawn has returned.
    std::string py = "/usr/bin/python3", script = GST_RTSP_PEER, host = "127.0.0.1", port = std::to_string(port_),
                u = user, p = password;
    char* argv[] = {py.data(), script.data(), host.data(), port.data(), u.data(), p.data(), nullptr};
    // The parent closes its copy of the write end soon after this. Otherwise a child that exits
    // early would never show up as end of file, and the read loop below would sit out its full
    // timeout.
    const int rc = ::posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      // posix_spawn leaves the pid unspecified on failure, and the destructor would signal
      // whatever positive value stood there.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    // The 15 s limit applies to each wait for a byte, not to the whole line.
    pollfd pfd{out[0], POLLIN, 0};
    char c;
    while (::poll(&pfd, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // A timeout or an early exit leaves a partial or empty line, which counts as not ready.
    ready_ = line == "ready";
  }
  // The kill needs no cooperation from the child, and the wait afterwards collects it so that no
  // zombie remains.
  ~GstPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool gst_rtsp_server_installed() {
  // The import runs in a separate interpreter with its output discarded; exit status 0 means the
  // bindings for version 1.0 load.
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                     "from gi.repository import GstRtspServer' >/dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/bin/ffprobe");
}

TEST(RtspGst, AMasterWatchesGStreamersServerAtTheCroppedSize) {
  if (!gst_rtsp_server_installed()) GTEST_SKIP() << "GStreamer's RTSP server is not installed (scripts/setup)";
  test::TraceCapture trace;
  ::setenv("VORNALE_RTSP_USER", "abcd", 1);
  ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
  // Declared before the manager and the relay, so the server is still running while those are
  // destroyed at the end of the test.
  GstPeer peer("abcd", "wxyz");
  ASSERT_TRUE(peer.ready());
  auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
  RelayState relay;
  auto started = relay_start(relay, manager, CONFIG);
  ASSERT_TRUE(started) << started.error();
  Client master;
  // The control port is merely a free one, since this test sends no control op. Naming it is what
  // makes the viewer a controlling one, as the expected meta requires.
  ASSERT_EQ(master.connect(started->port, "/stream?engine=rtsp&device=127.0.0.1:" + std::to_string(peer.port()) +
                                              "&ctrlPort=" + std::to_string(testing::free_port())),
            "");
  auto meta = master.read(30s);
  ASSERT_TRUE(meta && meta->text);
  EXPECT_EQ(meta->data, CONTROLLED_META_718X1270);
  auto config = master.read(10s);
  ASSERT_TRUE(config && !config->text);
  EXPECT_EQ(config->data.substr(0, 6), std::string("\x01\x00\x00\x00\x01\x67", 6));
  std::string stream = config->data.substr(1);
  for (int i = 0; i < 30; ++i) {
    auto m = master.read(10s);
    ASSERT_TRUE(m && !m->text) << "access unit " << i;
    stream += m->data.substr(1);
  }
  std::string err;
  // A probe that fails leaves err empty, so the check on err would pass; the prefix check on
  // probed then catches it.
  const std::string probed =
      probe_h264(std::filesystem::temp_directory_path() / ("rtsp_gst_" + std::to_string(::getpid()) + ".h264"), stream,
                 &err);
  EXPECT_EQ(err, "") << "ffmpeg decodes every unit without an error";
  // GStreamer repeats the parameter sets before every slice of a key frame; without access-unit delimiters the
  // raw parser counts those slices as pictures of their own, so the count is at least the units received.
  ASSERT_EQ(probed.rfind("718,1270,", 0), 0u) << probed;
  // The prefix "718,1270," is nine characters long, so the frame count starts at index 9. The
  // assertion above guarantees that the prefix is there.
  EXPECT_GE(std::stoi(probed.substr(9)), 30) << probed;
  master.close();
  EXPECT_TRUE(eventually([&] { return !trace.lines_with({"lane=ws-rtsp", "viewer_out"}).empty(); }));
  ::unsetenv("VORNALE_RTSP_USER");
  ::unsetenv("VORNALE_RTSP_PASSWORD");
}

}  // namespace
}  // namespace vornale
