// The relay over real sockets: a Beast WebSocket client (and Debian's python3-websockets) against the
// listener, with sessions fed by hand: packets and metadata published into a session, control read back
// from its queue.
#include "stream/relay/relay_listener.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/runtime.hpp"

#include "relay_test_support.hpp"
#include "relay_ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>

namespace vornale {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::eventually;
using test::Client;

const RelayConfig CONFIG{{"vornale://localhost"}};

std::string binary(std::uint8_t tag, const MediaPacket& payload) {
  std::string s(1, static_cast<char>(tag));
  s.append(payload.begin(), payload.end());
  return s;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = relay_start(state_, sessions_.manager, CONFIG);
    ASSERT_TRUE(started) << started.error();
    port_ = started->port;
  }
  std::string target(const std::string& device, const std::string& extra = "") {
    return "/stream?device=" + device + extra;
  }
  DeviceSessionPtr session(const std::string& key) {
    DeviceSessionPtr s;
    EXPECT_TRUE(eventually([&] { return (s = sessions_.manager->find_session(key)) != nullptr; }));
    return s;
  }
  // A frame as the video reader publishes it: counted first.
  static void publish_frame(DeviceSession& s, const MediaPacket& p) {
    s.frame_count.fetch_add(1);
    s.video->send(p);
  }
  // A connected tile's session, its control queue emptied, with `config` as the stream's configuration.
  DeviceSessionPtr tile_session(Client& tile, const std::string& key, const MediaPacket& config) {
    EXPECT_EQ(tile.connect(port_, target(key)), "");
    EXPECT_TRUE(tile.read());
    auto s = session(key);
    while (s->control->try_recv()) {
    }
    s->metadata.lock_anyway()->video_config = config;
    return s;
  }
  // Sends the tile's message about its video, then a message the test can see arrive: the relay reads a
  // connection's messages in order, so the first has been taken by then.
  static bool taken_by_relay(Client& tile, DeviceSession& s, const std::string& text) {
    EXPECT_TRUE(tile.send_text(text));
    EXPECT_TRUE(tile.send_text(R"({"op":"home"})"));
    return eventually([&] {
      const auto r = s.control->try_recv();
      return r && r->kind == ControlKind::PRESS_HOME;
    });
  }
  static inline const MediaPacket CONFIG_PACKET{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};

  test::TraceCapture trace_;
  test::HandFedSessions sessions_;
  RelayState state_;
  std::uint16_t port_ = 0;
};

TEST(RelayStart, OneListenerForConcurrentStartsAndNoneWithoutSessions) {
  test::HandFedSessions sessions;
  RelayState state;
  std::vector<std::future<Result<RelayStarted>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return relay_start(state, sessions.manager, CONFIG); }));
  }
  std::set<std::uint16_t> ports;
  int started = 0;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r);
    ports.insert(r->port);
    started += r->started ? 1 : 0;
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(started, 1);
  auto again = relay_start(state, sessions.manager, CONFIG);
  EXPECT_EQ(again->port, *ports.begin());
  EXPECT_FALSE(again->started);
  Client c;
  EXPECT_EQ(c.connect(*ports.begin(), "/stream?device=127.0.0.1:5700"), "");

  RelayState empty;
  auto refused = relay_start(empty, nullptr, CONFIG);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SessionManager 未初始化");
  EXPECT_FALSE((*empty.status.lock())->running);
  empty.status.mark_broken();
  EXPECT_EQ(relay_start(empty, sessions.manager, CONFIG).error(), "poisoned lock: another task failed inside");
}

// Annex-B H.264 made by ffmpeg, cut into NAL units.
std::vector<MediaPacket> h264_units(const std::filesystem::path& dir) {
  const auto file = dir / "clip.h264";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 10 -c:v libx264 "
                          "-g 5 -bf 0 -x264-params aud=0 -f h264 '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::size_t> starts;  // at each start code, three or four bytes long
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<MediaPacket> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    units.emplace_back(bytes.begin() + static_cast<long>(starts[k]), bytes.begin() + static_cast<long>(end));
  }
  return units;
}

TEST_F(Relay, LateJoinerGetsMetaThenConfigurationThenLivePacketsThatDecode) {
  const auto dir = std::filesystem::temp_directory_path() / ("relay_h264_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto units = h264_units(dir);
  ASSERT_FALSE(units.empty()) << "ffmpeg made no H.264";
  // Parameter sets form the configuration packet; every slice (with what precedes it) is one frame packet.
  MediaPacket config;
  std::vector<MediaPacket> frames;
  MediaPacket pending;
  for (const auto& u : units) {
    const int type = u[u[2] == 1 ? 3 : 4] & 0x1F;
    if (type == 7 || type == 8) {
      if (frames.empty()) config.insert(config.end(), u.begin(), u.end());
      else pending.insert(pending.end(), u.begin(), u.end());
    } else {
      pending.insert(pending.end(), u.begin(), u.end());
      if (type == 1 || type == 5) frames.push_back(std::exchange(pending, {}));
    }
  }
  ASSERT_EQ(frames.size(), 10u);

  const std::string key = "127.0.0.1:5801";
  Client first;
  ASSERT_EQ(first.connect(port_, target(key, "&maxSize=720")), "");
  auto meta = first.read();
  ASSERT_TRUE(meta && meta->text);
  EXPECT_EQ(meta->data,
            R"({"audioCodec":null,"bitRate":10000000,"codec":null,"deviceName":"","framing":2,"height":0,"maxFps":60,)"
            R"("maxSize":720,"type":"meta","width":0})");
  auto s = session(key);
  EXPECT_EQ(s->viewer_count.load(), 1u);
  {
    auto m = s->metadata.lock_anyway();
    m->codec = VideoCodec::H264;
    m->device_name = "phone";
    m->width = 160;
    m->height = 120;
    m->video_config = config;
  }
  s->video->send(config);
  for (int i = 0; i < 5; ++i) publish_frame(*s, frames[i]);
  auto got = first.read();
  ASSERT_TRUE(got && !got->text);
  EXPECT_EQ(got->data, binary(1, config));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first.read()->data, binary(1, frames[i]));

  Client late;
  ASSERT_EQ(late.connect(port_, target(key, "&maxSize=1024")), "");  // joins: its options change nothing
  meta = late.read();
  ASSERT_TRUE(meta && meta->text);
  EXPECT_EQ(meta->data,
            R"({"audioCodec":null,"bitRate":10000000,"codec":"h264","deviceName":"phone","framing":2,"height":120,)"
            R"("maxFps":60,"maxSize":720,"type":"meta","width":160})");
  got = late.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary(1, config));
  // It joins at the next keyframe (frame 5, the clip has one every five frames).
  for (std::size_t i = 5; i < frames.size(); ++i) publish_frame(*s, frames[i]);
  std::string stream(config.begin(), config.end());
  for (std::size_t i = 5; i < frames.size(); ++i) {
    got = late.read();
    ASSERT_TRUE(got);
    ASSERT_EQ(static_cast<std::uint8_t>(got->data[0]), 1);
    stream += got->data.substr(1);
  }
  {
    std::ofstream out(dir / "received.h264", std::ios::binary);
    out << stream;
  }
  const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                            "-of csv=p=0 '" + (dir / "received.h264").string() + "'";
  FILE* p = ::popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::stoi(line), 5);
  std::filesystem::remove_all(dir);

  // One leaves with a close frame, the other vanishes: each is detached exactly once.
  first.close();
  EXPECT_TRUE(eventually([&] { return s->viewer_count.load() == 1; }));
  EXPECT_FALSE(*s->last_viewer_left.lock_anyway());
  late.vanish();
  EXPECT_TRUE(eventually([&] { return s->viewer_count.load() == 0; }));
  EXPECT_TRUE(*s->last_viewer_left.lock_anyway());
  EXPECT_TRUE(eventually([&] { return trace_.lines_with({"lane=ws", "key=" + key, "ev=viewer_out"}).size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->viewer_count.load(), 0u);
  EXPECT_EQ(trace_.lines_with({"lane=ws", "key=" + key, "ev=viewer_out role=Master viewers=0"}).size(), 1u);
  EXPECT_EQ(trace_.lines_with({"lane=ws", "key=" + key, "ev=step ph=session_ready", "viewers=0"}).size(), 1u);
  EXPECT_EQ(trace_.lines_with({"key=" + key, "ph=meta_replay", "cached_codec=true cached_size=true audio=false"}).size(), 1u);
  EXPECT_EQ(trace_.lines_with({"key=" + key, "ph=first_frame_sent"}).size(), 2u);
}

TEST_F(Relay, ControlFromAMasterOnlyAndBadInputKeepsTheConnection) {
  const std::string key = "127.0.0.1:5802";
  Client master, watcher;
  ASSERT_EQ(master.connect(port_, target(key)), "");
  ASSERT_TRUE(master.read());
  ASSERT_EQ(watcher.connect(port_, target(key, "&role=viewer&audio=1")), "");
  ASSERT_TRUE(watcher.read());
  auto s = session(key);
  auto audio_restarts = s->restart_signal->value();

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watcher.send_text(R"({"op":"home"})"));  // a Viewer never controls
  for (const char* bad : {"{not json", R"({"op":"canvas"})", R"({"op":"touch","action":"0"})", "[1]"}) {
    EXPECT_TRUE(master.send_text(bad));
  }
  EXPECT_TRUE(master.send_binary(std::string("\x01\x02", 2)));  // ignored
  EXPECT_TRUE(master.send_text(R"({"op":"back","action":1})"));
  std::optional<ControlRequest> r;
  EXPECT_TRUE(eventually([&] { return (r = s->control->try_recv()).has_value(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ControlKind::BACK_OR_SCREEN_ON);
  EXPECT_EQ(r->action, 1);
  EXPECT_FALSE(s->control->try_recv());  // the viewer's home never arrived
  EXPECT_NE(err.find("[relay:" + key + "] 上行处理失败: JSON 解析失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("[relay:" + key + "] 上行处理失败: 未知 op: canvas"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay:" + key + "] 上行处理失败: 缺少或非法字段: action"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay:" + key + "] 上行处理失败: 缺少 op 字段"), std::string::npos) << err;
  EXPECT_EQ(s->restart_signal->value(), audio_restarts);  // a Viewer asking for audio restarts nothing

  // An oversize message ends that connection only.
  (void)master.send_text(std::string(RELAY_MESSAGE_MAX + 1, ' '));
  // The relay's close frame; the client answers it (a read cut short by a loaded machine would leave the
  // relay waiting out its close timeout, so the limit is generous: the frame comes at once).
  EXPECT_FALSE(master.read(10s));
  EXPECT_TRUE(eventually([&] { return s->viewer_count.load() == 1; }));
  s->text->send(std::string(R"({"message":null,"state":"streaming","type":"status"})"));
  auto status = watcher.read();
  ASSERT_TRUE(status && status->text);
  EXPECT_EQ(status->data, R"({"message":null,"state":"streaming","type":"status"})");
}

TEST_F(Relay, AViewerOutOfSightGetsNoVideoUntilItAsksAgainThenTheConfigurationFirst) {
  const std::string key = "127.0.0.1:5808";
  Client tile;
  auto s = tile_session(tile, key, CONFIG_PACKET);
  publish_frame(*s, MediaPacket{0, 0, 0, 1, 0x65, 1});
  auto got = tile.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary(1, MediaPacket{0, 0, 0, 1, 0x65, 1}));
  ASSERT_TRUE(taken_by_relay(tile, *s, R"({"op":"pauseVideo"})"));
  publish_frame(*s, MediaPacket{0, 0, 0, 1, 0x41, 2});
  publish_frame(*s, MediaPacket{0, 0, 0, 1, 0x41, 3});
  ASSERT_TRUE(taken_by_relay(tile, *s, R"({"op":"resumeVideo"})"));
  publish_frame(*s, MediaPacket{0, 0, 0, 1, 0x65, 4});
  // Nothing went out while held: the first message after it is the configuration, then the stream goes on.
  got = tile.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary(1, CONFIG_PACKET));
  EXPECT_TRUE(eventually([&] {
    auto next = tile.read();
    return next && next->data == binary(1, MediaPacket{0, 0, 0, 1, 0x65, 4});
  }));
}

TEST_F(Relay, AViewerThatCountsGetsNoMoreThanTheLimitAheadThenAGapAndTheConfigurationOnceItCatchesUp) {
  const std::string key = "127.0.0.1:5809";
  Client tile;
  auto s = tile_session(tile, key, CONFIG_PACKET);
  const auto frame = [](std::uint8_t n) { return MediaPacket{0, 0, 0, 1, 0x41, n}; };
  const auto taken = [&](std::uint64_t n) {
    return taken_by_relay(tile, *s, R"({"op":"videoTaken","n":)" + std::to_string(n) + "}");
  };
  ASSERT_TRUE(taken(0));
  // The viewer takes nothing more: the relay stops at the limit.
  for (std::uint8_t n = 0; n < VIDEO_AHEAD_LIMIT + 5; ++n) publish_frame(*s, frame(n));
  for (std::uint8_t n = 0; n < VIDEO_AHEAD_LIMIT; ++n) {
    auto got = tile.read();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->data, binary(1, frame(n)));
  }
  // Still behind by more than half the limit: nothing.
  ASSERT_TRUE(taken(VIDEO_AHEAD_LIMIT / 2 - 1));
  publish_frame(*s, frame(100));
  // Caught up enough: the gap, the configuration, then the stream from the next packet.
  ASSERT_TRUE(taken(VIDEO_AHEAD_LIMIT / 2));
  publish_frame(*s, frame(101));
  auto got = tile.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, std::string(VIDEO_GAP_TEXT));
  got = tile.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary(1, CONFIG_PACKET));
  got = tile.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, binary(1, frame(101)));
}

TEST_F(Relay, AudioGoesToAMasterThatAsksAndRestartsTheSessionOnce) {
  const std::string key = "127.0.0.1:5803";
  Client plain;
  ASSERT_EQ(plain.connect(port_, target(key)), "");
  ASSERT_TRUE(plain.read());
  auto s = session(key);
  ::testing::internal::CaptureStderr();
  Client a1, a2;
  ASSERT_EQ(a1.connect(port_, target(key, "&audio=1")), "");
  ASSERT_TRUE(a1.read());
  ASSERT_EQ(a2.connect(port_, target(key, "&audio=1")), "");
  ASSERT_TRUE(a2.read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s->restart_signal->value(), 1u);
  EXPECT_NE(err.find("[relay:" + key + "] 会话无音频：重启会话带上音频（单控音频路径）"), std::string::npos);
  EXPECT_EQ(trace_.lines_with({"key=" + key, "ph=audio_restart"}).size(), 1u);
  const MediaPacket opus{0xAA, 0xBB};
  s->audio->send(opus);
  s->video->send(MediaPacket{0x01});
  // Audio and video leave through separate receivers, so either may reach the master first.
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = a1.read();
    ASSERT_TRUE(m);
    got.push_back(m->data);
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(binary(2, opus), binary(1, MediaPacket{0x01})));
  EXPECT_EQ(plain.read()->data, binary(1, MediaPacket{0x01}));  // no audio for it
}

TEST_F(Relay, OriginsAndRequestTargets) {
  ::testing::internal::CaptureStderr();
  Client foreign;
  EXPECT_NE(foreign.connect(port_, target("127.0.0.1:5804"), "http://evil.example"), "");
  Client own;
  EXPECT_EQ(own.connect(port_, target("127.0.0.1:5804"), "vornale://localhost"), "");
  EXPECT_TRUE(own.read());

  for (const char* bad : {"/other?device=a:1", "/stream", "/stream?device=nocolon"}) {
    Client c;
    EXPECT_EQ(c.connect(port_, bad), "") << bad;  // the upgrade itself never looks at the target
    EXPECT_FALSE(c.read(2000ms)) << bad;            // then the socket just closes
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[relay] 拒绝连接: 未知路径: /other"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] 拒绝连接: URI 缺少查询参数: /stream"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] 拒绝连接: device 参数应为 hostIp:adbPort: nocolon"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] WS 握手失败: Origin 不被允许: http://evil.example"), std::string::npos) << err;
  EXPECT_EQ(sessions_.manager->find_session("a:1"), nullptr);
}

// A raw TCP client of the relay's port; -1 when it cannot connect.
int raw_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(Relay, SilentClientsFailedAcceptsAndControlCharactersAreBounded) {
  ::testing::internal::CaptureStderr();
  // A client that connects and never sends its upgrade request is closed after a few seconds.
  const int silent = raw_client(port_);
  ASSERT_GE(silent, 0);
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);

  // Values from a viewer reach the log escaped: a device key and an Origin header with control characters.
  Client forged;
  EXPECT_EQ(forged.connect(port_, "/stream?device=a:1%0A%5Brelay%5D%20forged"), "");
  EXPECT_FALSE(forged.read(2000ms));
  Client tabbed;
  EXPECT_NE(tabbed.connect(port_, target("127.0.0.1:5805"), "http://evil\t.example"), "");

  // Out of descriptors: the failing accept is retried after a pause and logged about once a second, and the
  // waiting connection is taken once descriptors are free again.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> hogs;
  {
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 64;  // a little above what is open now
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(2s);  // an upper bound is counted: load only lowers it
  for (const int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);
  const char* upgrade = "GET /stream?device=127.0.0.1:5806 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_GT(::send(waiting, upgrade, std::strlen(upgrade), MSG_NOSIGNAL), 0);
  char answer[12] = {};
  ASSERT_EQ(::recv(waiting, answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(std::string(answer, sizeof answer), "HTTP/1.1 101");
  ::close(waiting);

  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[relay] WS 握手失败: 升级请求超时（5s）"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] 拒绝连接: device 参数应为 hostIp:adbPort: a:1\\x0a[relay] forged\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("\n[relay] forged"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] WS 握手失败: Origin 不被允许: http://evil\\x09.example\n"), std::string::npos) << err;
  const std::size_t failed_accepts = count_of(err, "[relay] accept 失败: ");
  EXPECT_GE(failed_accepts, 1u) << err.substr(0, 2000);
  EXPECT_LE(failed_accepts, 4u) << err.substr(0, 2000);
}

TEST_F(Relay, ALaggingViewerIsToldAndKeptAndPingsComeEveryEightSeconds) {
  const std::string key = "127.0.0.1:5805";
  Client slow;
  ASSERT_EQ(slow.connect(port_, target(key)), "");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.read());
  auto s = session(key);
  ::testing::internal::CaptureStderr();
  const MediaPacket big(64 * 1024, 0x42);
  for (int i = 0; i < 2000; ++i) s->video->send(big);
  std::this_thread::sleep_for(300ms);
  const MediaPacket marker{0x07, 0x07};
  bool marked = false;
  int received = 0;
  for (int guard = 0; guard < 4000 && !marked; ++guard) {
    if (guard == 200) s->video->send(marker);  // after the forwarder has caught up with the backlog
    auto m = slow.read(2000ms);
    if (!m) {
      if (guard < 200) continue;
      break;
    }
    ++received;
    marked = m->data == binary(1, marker);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(marked) << received;
  EXPECT_NE(err.find("[relay:" + key + "] viewer 落后 "), std::string::npos);
  EXPECT_EQ(s->viewer_count.load(), 1u);

  slow.idle(std::chrono::duration_cast<std::chrono::milliseconds>(start + 8600ms - std::chrono::steady_clock::now()));
  ASSERT_EQ(slow.pings().size(), 1u);
  EXPECT_GE(slow.pings()[0] - start, 7800ms);
}

TEST_F(Relay, ASlowViewerHoldsUpNeitherTheStreamReaderNorAFastViewer) {
  // Sent from the io threads, as the stream reader sends.
  const std::string key = "127.0.0.1:5807";
  Client slow;
  Client fast;
  ASSERT_EQ(slow.connect(port_, target(key)), "");
  ASSERT_TRUE(slow.read());  // the meta text
  ASSERT_EQ(fast.connect(port_, target(key)), "");
  ASSERT_TRUE(fast.read());
  auto s = session(key);
  ASSERT_TRUE(eventually([&] { return s->viewer_count.load() == 2; }));
  ::testing::internal::CaptureStderr();
  // The slow viewer reads nothing meanwhile: its socket, then its queue fill up, then it falls behind the
  // broadcast. Every send still returns, and the fast viewer gets every packet in order.
  constexpr int PACKETS = 1200;
  const auto packet = [](int i) {
    MediaPacket p(64 * 1024, static_cast<std::uint8_t>(i));
    std::memcpy(p.data(), &i, sizeof i);
    return p;
  };
  for (int i = 0; i < PACKETS; ++i) {
    const MediaPacket p = packet(i);
    std::promise<void> sent;
    asio::post(Runtime::global().executor(), [&] {
      publish_frame(*s, p);
      sent.set_value();
    });
    ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready) << "send " << i << " never returned";
    auto m = fast.read();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->data, binary(1, p)) << i;
  }
  // The slow viewer then gets a run from the first packet, a jump where it lagged, and the rest up to the last.
  std::vector<int> seen;
  while (seen.empty() || seen.back() != PACKETS - 1) {
    auto m = slow.read();
    ASSERT_TRUE(m) << "after " << seen.size();
    ASSERT_EQ(m->data.size(), 1 + 64 * 1024u);
    int i = 0;
    std::memcpy(&i, m->data.data() + 1, sizeof i);
    ASSERT_EQ(m->data, binary(1, packet(i)));
    seen.push_back(i);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.front(), 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_LT(seen.size(), static_cast<std::size_t>(PACKETS));
  EXPECT_NE(err.find("[relay:" + key + "] viewer 落后 "), std::string::npos);
  EXPECT_EQ(s->viewer_count.load(), 2u);
  slow.vanish();
  EXPECT_TRUE(eventually([&] { return s->viewer_count.load() == 1; }));
}

TEST_F(Relay, PythonWebsocketsClient) {
  const std::string key = "127.0.0.1:5806";
  const std::string cmd = "/usr/bin/python3 '" RELAY_PY_CLIENT "' " + std::to_string(port_) + " " + key + " 2>&1";
  auto run = std::async(std::launch::async, [&] {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  });
  auto s = session(key);
  std::optional<ControlRequest> r;
  EXPECT_TRUE(eventually([&] { return (r = s->control->try_recv()).has_value(); }, 10000ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ControlKind::TOUCH);
  EXPECT_EQ(std::tie(r->x, r->y), std::make_tuple(10, 20));
  s->video->send(MediaPacket{0x65, 0x88});
  const std::string out = run.get();
  EXPECT_NE(out.find("meta first: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("video: 016588"), std::string::npos) << out;
  EXPECT_NE(out.find("foreign origin refused: 403"), std::string::npos) << out;
  EXPECT_NE(out.find("own origin: ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace vornale
