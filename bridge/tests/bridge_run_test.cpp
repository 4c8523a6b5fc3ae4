// The bridge program on its own ports, with the stand-in screen server (fake_server/app_process) on its PATH.
#include "bridge_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>

#include <sys/resource.h>

namespace zqw::testing {
namespace {

constexpr const char* OPEN = R"({"v":1,"op":"open","args":{"maxSize":720,"maxFps":30,"videoBitRate":4000000}})";
constexpr const char* PING = R"({"v":1,"op":"ping"})";

struct Bridge {
  explicit Bridge(std::vector<std::string> extra = {}, const std::map<std::string, std::string>& env = {},
                  bool held_log = false)
      : video(free_port()), control(free_port()), process({ZQW_BRIDGE_EXE}, args(extra), env, held_log) {
    ready = process.wait_log("启动 v0.1.0");
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    // Abstract socket names are shared by every test on this machine: each bridge takes its own scid.
    char scid[16];
    std::snprintf(scid, sizeof scid, "%x", 0x10000u + video);
    std::vector<std::string> a = {"--video", std::to_string(video), "--control", std::to_string(control),
                                  "--jar", "/nonexistent/test.jar", "--scid", scid};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::uint16_t video, control;
  BridgeProcess process;
  bool ready = false;
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The stream offset at which a client's bytes start, when they are one contiguous piece of the stand-in's
// counting stream (big-endian 32-bit counters); -1 otherwise.
long long slice_offset(const std::string& data) {
  if (data.size() < 16) return -1;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  for (std::size_t phase = 0; phase < 4; ++phase) {
    const std::size_t first = (4 - phase) % 4;  // first whole word
    const std::uint32_t w0 = (std::uint32_t{u(first)} << 24) | (u(first + 1) << 16) | (u(first + 2) << 8) | u(first + 3);
    bool ok = true;
    for (std::size_t i = 0; i < data.size() && ok; ++i) {
      const long long k = static_cast<long long>(i) - static_cast<long long>(first);  // relative to word w0
      const long long word = static_cast<long long>(w0) + (k >= 0 ? k / 4 : -1);
      const int byte = static_cast<int>(((k % 4) + 4) % 4);
      ok = u(i) == static_cast<std::uint8_t>(static_cast<std::uint32_t>(word) >> (8 * (3 - byte)));
    }
    if (ok) return static_cast<long long>(w0) * 4 - static_cast<long long>(first);
  }
  return -1;
}

std::string header_bytes() {
  std::string h(1, '\0');
  h += std::string("FakePhone") + std::string(55, '\0') + "h264";
  return h;
}

TEST(BridgeRun, PingAndMalformedLinesKeepServing) {
  Bridge b;
  ASSERT_TRUE(b.ready) << b.process.log();
  Conn c(b.control);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.request(PING), R"({"v":1,"ok":true,"bridge":"0.1.0","session":"idle","clients":0,"sessions":0,"bytesOut":0})");
  EXPECT_EQ(c.request(R"({"v":1,"op":"open")"), R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"非法 JSON"})");
  EXPECT_EQ(c.request(R"({"v":1,"op":"stop"})"), R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"未知 op: stop"})");
  EXPECT_EQ(c.request(R"({"v":1})"), R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"未知 op: "})");
  // A line far beyond any request is answered once as malformed and skipped up to its line feed.
  EXPECT_EQ(c.request("{\"pad\":\"" + std::string(200000, 'x') + "\"}"),
            R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"非法 JSON"})");
  // Codec names go to the server's command line: only known ones; audio cannot be carried.
  EXPECT_EQ(c.request(R"({"op":"open","args":{"videoCodec":"h264;reboot"}})"),
            R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"不支持的视频编码: h264;reboot"})");
  EXPECT_EQ(c.request(R"({"op":"open","args":{"audio":true}})"),
            R"({"v":1,"ok":false,"err":"ERR_PARAM","msg":"桥接不转发音频，不能开音频会话"})");
  EXPECT_NE(c.request(PING).find(R"("session":"idle")"), std::string::npos);
  EXPECT_EQ(b.process.server_log(), "");  // no server was started
  // A video client before any open is refused at once.
  Conn v(b.video);
  EXPECT_TRUE(v.closed_within(2s));
}

TEST(BridgeRun, SessionSharingFanOutAndControlRelay) {
  Bridge b;
  ASSERT_TRUE(b.ready) << b.process.log();
  Conn first(b.control, 30000);
  EXPECT_EQ(first.request(OPEN), R"({"v":1,"ok":true,"bridge":"0.1.0","session":"started","clients":0})");
  {
    Conn again(b.control);
    EXPECT_EQ(again.request(OPEN), R"({"v":1,"ok":true,"bridge":"0.1.0","session":"reused","clients":0})");
  }
  std::vector<std::unique_ptr<Conn>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<Conn>(b.video));
    EXPECT_EQ(viewers.back()->read(69), header_bytes()) << "viewer " << i;
  }
  Conn shared(b.control);
  EXPECT_EQ(shared.request(OPEN), R"({"v":1,"ok":true,"bridge":"0.1.0","session":"shared","clients":3})");
  Conn busy(b.control);
  EXPECT_EQ(busy.request(R"({"op":"open","args":{"maxSize":1080}})"),
            R"({"v":1,"ok":false,"err":"ERR_BUSY","msg":"会话参数不同且有人正在看"})");

  // Every viewer receives one contiguous piece of the same stream.
  constexpr std::size_t SAMPLE = 2 << 20;
  std::vector<long long> starts;
  for (auto& v : viewers) {
    const std::string got = v->read(SAMPLE);
    ASSERT_EQ(got.size(), SAMPLE);
    starts.push_back(slice_offset(got));
    ASSERT_GE(starts.back(), 0);
  }
  // They overlap, and where they do the bytes are identical (each is the stream from its own offset on).
  EXPECT_LT(*std::max_element(starts.begin(), starts.end()) - *std::min_element(starts.begin(), starts.end()),
            static_cast<long long>(SAMPLE));

  // Control messages, whole and split across writes, reach the server byte for byte.
  const std::string key("\x00\x00\x00\x00\x00\x42\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  const std::string text_msg = std::string("\x01\x00\x00\x00\x05", 5) + "hello";
  const std::string clip = std::string("\x09\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x02", 14) + "hi";
  ASSERT_TRUE(first.send(key + text_msg.substr(0, 3)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(first.send(text_msg.substr(3) + clip));
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
  };
  auto relayed = [&] {
    std::string all;
    std::istringstream in(b.process.server_log());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" control ");
      if (at != std::string::npos) all += line.substr(at + 9);
    }
    return all;
  };
  // Key-frame requests (0x11) may come in between whole messages, never inside one.
  const std::string want = "(11)*" + hex(key) + "(11)*" + hex(text_msg) + "(11)*" + hex(clip);
  EXPECT_TRUE(wait_until([&] { return std::regex_search(relayed(), std::regex(want)); }, 5s)) << relayed();
  EXPECT_EQ(count(b.process.server_log(), " start "), 1u);
  EXPECT_EQ(count(b.process.log(), "spawn scrcpy-server: "), 1u);

  // reset recycles: every viewer is cut and the server is stopped.
  Conn r(b.control);
  EXPECT_EQ(r.request(R"({"v":1,"op":"reset"})"), R"({"v":1,"ok":true,"session":"reset"})");
  for (auto& v : viewers) EXPECT_TRUE(v->closed_within(5s));
  EXPECT_TRUE(b.process.wait_log("回收会话（客户端请求 reset）"));
  // A message with no session is dropped, and the relay connection stays open.
  ASSERT_TRUE(first.send(std::string(1, '\x05')));
  EXPECT_TRUE(b.process.wait_log("控制消息丢弃：会话不在"));
}

// Arrival times (the stand-in's wall-clock ms) of every RESET_VIDEO byte it read; bytes read together share one.
std::vector<long long> keyframe_request_times(const std::string& server_log) {
  std::vector<long long> times;
  std::istringstream in(server_log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" control ");
    if (at == std::string::npos) continue;
    const std::string hex = line.substr(at + 9);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      if (hex.compare(i, 2, "11") == 0) times.push_back(std::stoll(line));
  }
  return times;
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(BridgeRun, KeyframeRequestsAreSpacedOneSecondApart) {
  Bridge b;
  ASSERT_TRUE(b.ready) << b.process.log();
  Conn ctl(b.control, 30000);
  ASSERT_NE(ctl.request(OPEN).find("started"), std::string::npos);
  // The bridge stamps its first request no earlier than this, and the held-back one at least 1 s after that.
  // How soon the stand-in reads them is up to a loaded machine, so only that lower bound is asserted.
  const long long joined = wall_ms();
  Conn v1(b.video), v2(b.video);
  ASSERT_EQ(v1.read(69).size(), 69u);
  ASSERT_EQ(v2.read(69).size(), 69u);
  ASSERT_TRUE(wait_until([&] { return keyframe_request_times(b.process.server_log()).size() >= 2; }, 10s))
      << b.process.server_log();
  std::this_thread::sleep_for(1500ms);  // no third request follows
  const auto times = keyframe_request_times(b.process.server_log());
  ASSERT_EQ(times.size(), 2u) << b.process.server_log();
  EXPECT_GE(times[1], joined + 1000);
  EXPECT_TRUE(b.process.wait_log("补发 RESET_VIDEO"));
}

// The bridge's client number of a video connection, from its join line.
std::string client_id(const std::string& log, const Conn& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  std::smatch m;
  const std::regex join("video 客户端 127\\.0\\.0\\.1:" + std::to_string(ntohs(a.sin_port)) + " 入组（client #(\\d+)");
  return std::regex_search(log, m, join) ? m[1].str() : "?";
}

// With one healthy viewer the thread that reads the server writes alone; with eight, helpers share the
// writes of each chunk. Either way each healthy viewer gets one contiguous stream while the stalled one is cut.
TEST(BridgeRun, StalledClientIsCutWhileOthersGoOn) {
  // Eight reading threads of a loaded test machine lag more often than one: they get a slower stream, so a
  // lag is not taken for a stall.
  const std::vector<std::pair<std::size_t, const char*>> cases = {{1, "8000000"}, {8, "4000000"}};
  for (const auto& [healthy_count, rate] : cases) {
    SCOPED_TRACE(std::to_string(healthy_count) + " healthy viewers");
    Bridge b({}, {{"FAKE_SERVER_RATE", rate}});
    ASSERT_TRUE(b.ready) << b.process.log();
    Conn ctl(b.control, 30000);
    ASSERT_NE(ctl.request(OPEN).find("started"), std::string::npos);
    Conn stalled(b.video);  // never reads until it has been cut
    std::vector<std::unique_ptr<Conn>> healthy;
    for (std::size_t i = 0; i < healthy_count; ++i) {
      healthy.push_back(std::make_unique<Conn>(b.video));
      ASSERT_EQ(healthy.back()->read(69), header_bytes());
    }
    ASSERT_TRUE(b.process.wait_log("当前 " + std::to_string(healthy_count + 1) + " 个"));
    const std::string stalled_cut = "video 客户端 #" + client_id(b.process.log(), stalled) + " 被断开（背压/断开）";
    // Every healthy viewer reads on its own thread until the cut and 4 MiB more for each of them; the log is
    // taken before any of them stops reading (a viewer that stops is cut in turn).
    std::atomic<bool> cut{false}, stop{false};
    std::atomic<std::size_t> satisfied{0};
    std::vector<std::string> data(healthy_count);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < healthy_count; ++i) {
      readers.emplace_back([&, i] {
        std::size_t after_cut = 0;
        while (!stop && data[i].size() < (256u << 20)) {
          const std::string piece = healthy[i]->read(256 << 10);
          if (piece.empty()) return;
          data[i] += piece;
          if (cut && after_cut < (4u << 20) && (after_cut += piece.size()) >= (4u << 20)) ++satisfied;
        }
      });
    }
    cut = wait_until([&] { return b.process.log().find(stalled_cut) != std::string::npos; }, 60s);
    wait_until([&] { return satisfied == healthy_count; }, 60s);
    const std::string log = b.process.log();
    stop = true;
    for (auto& r : readers) r.join();
    ASSERT_TRUE(cut) << log;
    for (std::size_t i = 0; i < healthy_count; ++i) {
      SCOPED_TRACE("viewer " + std::to_string(i));
      EXPECT_GE(data[i].size(), 4u << 20);
      EXPECT_GE(slice_offset(data[i]), 0);
      const std::string id = client_id(log, *healthy[i]);
      EXPECT_EQ(log.find("video 客户端 #" + id + " 被断开"), std::string::npos) << log;
    }
    // What the stalled client had been sent before the cut is still there; then its connection ends.
    EXPECT_TRUE(stalled.closed_within(10s)) << b.process.log();
  }
}

TEST(BridgeRun, WarmZeroRecyclesAnIdleSession) {
  Bridge b({"--warm", "0"});
  ASSERT_TRUE(b.ready) << b.process.log();
  {
    Conn ctl(b.control, 30000);
    ASSERT_NE(ctl.request(OPEN).find("started"), std::string::npos);
    std::this_thread::sleep_for(1500ms);  // a relay connection keeps it
    EXPECT_EQ(b.process.log().find("保温窗口为 0"), std::string::npos);
  }
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.process.wait_log("回收会话（空闲回收）", 3s)) << b.process.log();
  EXPECT_LE(std::chrono::steady_clock::now() - left, 2500ms);
  EXPECT_NE(b.process.log().find("保温窗口为 0，立即回收 server"), std::string::npos);
}

TEST(BridgeRun, ExitedServerIsNoticedAndANewOpenStartsAgain) {
  Bridge b({}, {{"FAKE_SERVER_EXIT_MS", "1500"}});
  ASSERT_TRUE(b.ready) << b.process.log();
  Conn ctl(b.control, 30000);
  ASSERT_NE(ctl.request(OPEN).find("started"), std::string::npos);
  Conn viewer(b.video);
  ASSERT_EQ(viewer.read(69).size(), 69u);
  ASSERT_TRUE(wait_until([&] { return b.process.server_log().find(" exit") != std::string::npos; }, 5s));
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.process.wait_log("会话作废", 3s)) << b.process.log();
  EXPECT_LE(std::chrono::steady_clock::now() - exited, 1500ms);
  Conn again(b.control);
  EXPECT_NE(again.request(OPEN).find("\"session\":\"started\""), std::string::npos);
}

// Clients wait for a session's header. The header becoming ready and its delivery to the clients already listed
// are one step: a client that joins while the bridge is still busy after that step (here: held up writing its
// log line) gets the header exactly once, from its own join.
TEST(BridgeRun, ClientsJoiningAsTheHeaderArrivesGetItExactlyOnce) {
  Bridge b({}, {{"FAKE_SERVER_HEADER_DELAY_MS", "6000"}}, true);
  ASSERT_TRUE(b.ready) << b.process.log();
  std::string opened;
  std::thread opener([&] {
    Conn ctl(b.control, 60000);
    opened = ctl.request(OPEN);
  });
  // Viewers that wait for the header (a connection made before the session exists is refused at once).
  std::vector<std::unique_ptr<Conn>> viewers;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (viewers.size() < 4 && std::chrono::steady_clock::now() < give_up) {
    auto v = std::make_unique<Conn>(b.video, 300);
    if (v->ok() && !v->closed_within(300ms)) viewers.push_back(std::move(v));
  }
  b.process.hold_log();
  const bool header_sent = wait_until([&] { return b.process.server_log().find(" header") != std::string::npos; }, 20s);
  std::this_thread::sleep_for(500ms);  // the viewers look every 100 ms
  b.process.release_log();
  opener.join();
  ASSERT_TRUE(header_sent);
  ASSERT_EQ(viewers.size(), 4u);
  EXPECT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    SCOPED_TRACE(i);
    ::timeval t{10, 0};
    ::setsockopt(viewers[i]->fd(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    EXPECT_EQ(viewers[i]->read(69), header_bytes());
    EXPECT_GE(slice_offset(viewers[i]->read(4096)), 0) << "the header came again";
  }
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(BridgeRun, AFailingAcceptPausesInsteadOfSpinning) {
  Bridge b;
  ASSERT_TRUE(b.ready) << b.process.log();
  const pid_t pid = b.process.pid();
  // Out of descriptors: no room for one more, so the waiting connection cannot be accepted.
  std::set<long> open_fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open_fds.insert(std::stol(e.path().filename().string()));
  long lowest_free = 0;
  while (open_fds.count(lowest_free)) ++lowest_free;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit full{static_cast<rlim_t>(lowest_free), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);
  Conn waiting(b.video);
  ASSERT_TRUE(waiting.ok());
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(3s);  // an upper bound is measured: load only lowers it
  const long used = cpu_ticks(pid) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 10) << "ticks in 3 s";
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  // With room again, the waiting connection is taken (and refused: no session).
  EXPECT_TRUE(b.process.wait_log("接入失败"));
}

TEST(BridgeRun, HeaderTimeoutLeavesNoSessionBehind) {
  Bridge b({}, {{"FAKE_SERVER_NO_HEADER", "1"}});
  ASSERT_TRUE(b.ready) << b.process.log();
  Conn ctl(b.control, 30000);
  EXPECT_EQ(ctl.request(OPEN), R"({"v":1,"ok":false,"err":"ERR_SPAWN","msg":"scrcpy-server 未按时发出会话头"})");
  EXPECT_NE(ctl.request(PING).find(R"("session":"idle")"), std::string::npos);
  // Not "reused": the failed session is gone, so the next open starts a server again.
  Conn again(b.control, 30000);
  again.send(std::string(OPEN) + "\n");
  EXPECT_TRUE(wait_until([&] { return count(b.process.server_log(), " start ") == 2; }, 5s));
}

TEST(BridgeRun, PortInUseExitsWithTwo) {
  Bridge first;
  ASSERT_TRUE(first.ready);
  BridgeProcess second({ZQW_BRIDGE_EXE}, {"--video", std::to_string(first.video), "--control", std::to_string(free_port())});
  EXPECT_EQ(second.wait_exit(5s), 2);
  EXPECT_NE(second.log().find("bind video " + std::to_string(first.video) + " 失败: "), std::string::npos);
  BridgeProcess third({ZQW_BRIDGE_EXE}, {"--video", std::to_string(free_port()), "--control", std::to_string(first.control)});
  EXPECT_EQ(third.wait_exit(5s), 2);
  EXPECT_NE(third.log().find("bind control "), std::string::npos);
}

TEST(BridgeRun, UnknownArgumentsAreLoggedAndTheScidShown) {
  BridgeProcess p({ZQW_BRIDGE_EXE},
                  {"--bogus", "--video", std::to_string(free_port()), "--control", std::to_string(free_port()),
                   "--scid", "0x1A2B", "--warm", "+30"});
  ASSERT_TRUE(p.wait_log("启动 v0.1.0"));
  EXPECT_NE(p.log().find("忽略未知参数 --bogus"), std::string::npos);
  EXPECT_NE(p.log().find("warm=30s scid=00001a2b"), std::string::npos);
  EXPECT_TRUE(std::regex_search(p.log(), std::regex(R"(^\[bridge \d{1,6}\] )")));
}

}  // namespace
}  // namespace zqw::testing
