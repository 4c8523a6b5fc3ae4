// The console's side of the device bridge: request and reply lines, the version rule, and the direct
// connection against a scripted peer and against the bridge program itself.
#include "stream/bridge/bridge_bootstrap.hpp"
#include "stream/bridge/bridge_client.hpp"
#include "support/runtime.hpp"

#include "stream/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

// Handed to posix_spawn in the last test, so that the bridge program inherits this process's
// environment.
extern char** environ;

namespace vornale {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Lets a plain test body wait for a coroutine's result. An awaitable can only be moved, hence the
// std::move.
template <class T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

// Only a version that can be read and lies below 0.1.0 is refused; text without a dotted number,
// such as "word" or "7", passes. Parts compare in order and a missing part counts as lower: "0.1"
// is below "0.1.0", while "0.2" is above it by its second part. In "0.0.99999999999" the huge
// third part cannot make up for the second.
TEST(BridgeClient, VersionRule) {
  for (const char* v : {"0.1.0", "0.1.0.1", "0.2", "1.0", "release-0.1.3", "", "word", "7", "v0.1.0-rc"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(bridge_version_ok(v));
  }
  for (const char* v : {"0.1", "0.0.9", "0.0.99999999999", "x0.0.1y"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(bridge_version_ok(v));
  }
}

// The lines are compared byte for byte, so key order and the closing line break are part of the
// contract. The ping is 19 characters of JSON and the line break, 20 in all.
TEST(BridgeClient, RequestLines) {
  EXPECT_EQ(bridge_ping_line(), "{\"v\":1,\"op\":\"ping\"}\n");
  EXPECT_EQ(bridge_ping_line().size(), 20u);
  StreamOptions o;
  o.max_fps = 60;
  o.max_size = 1280;
  o.video_bit_rate = 10000000;
  o.audio = true;  // never asked of the bridge
  EXPECT_EQ(bridge_open_line(o), "{\"args\":{\"maxFps\":60,\"maxSize\":1280,\"videoBitRate\":10000000},\"op\":\"open\",\"v\":1}\n");
  // A size of 0 stands for no limit asked: the maxSize key is left out instead of being sent as 0.
  o.max_size = 0;
  EXPECT_EQ(bridge_open_line(o), "{\"args\":{\"maxFps\":60,\"videoBitRate\":10000000},\"op\":\"open\",\"v\":1}\n");
}

// A ping reply passes only as a JSON object whose ok is the boolean true; the string "true" fails.
// A reply without a bridge version passes, but a version that is given must meet the version rule,
// so "0.1" fails.
TEST(BridgeClient, Replies) {
  EXPECT_TRUE(bridge_ping_reply_ok(R"({"ok":true})"));
  EXPECT_TRUE(bridge_ping_reply_ok(R"( {"v":1,"ok":true,"bridge":"0.1.0","session":"idle","clients":0} )"));
  EXPECT_FALSE(bridge_ping_reply_ok(R"({"ok":true,"bridge":"0.1"})"));
  EXPECT_FALSE(bridge_ping_reply_ok(R"({"ok":false,"bridge":"0.1.0"})"));
  EXPECT_FALSE(bridge_ping_reply_ok(R"({"ok":"true"})"));
  EXPECT_FALSE(bridge_ping_reply_ok("[true]"));
  EXPECT_FALSE(bridge_ping_reply_ok("not json"));

  using K = BridgeSessionKind::Kind;
  // An empty kind marks a reply that must be refused, with error as the exact text; otherwise
  // error is unused.
  struct Case {
    const char* line;
    std::optional<BridgeSessionKind> kind;
    const char* error;
  };
  // Odd fields fall back instead of failing: a missing or unknown session reads as REUSED, and a
  // missing or negative client count as 0. A refusal without a usable err string, as in the last
  // two rows, becomes ERR_PARAM. Error texts have the form code, bar, message.
  const std::vector<Case> cases = {
      {R"({"v":1,"ok":true,"bridge":"0.1.0","session":"started","clients":0})", BridgeSessionKind{K::STARTED, 0}, ""},
      {R"({"ok":true,"session":"shared","clients":2})", BridgeSessionKind{K::SHARED, 2}, ""},
      {R"({"ok":true,"session":"shared","clients":-1})", BridgeSessionKind{K::SHARED, 0}, ""},
      {R"({"ok":true,"session":"shared"})", BridgeSessionKind{K::SHARED, 0}, ""},
      {R"({"ok":true,"session":"reused"})", BridgeSessionKind{K::REUSED, 0}, ""},
      {R"({"ok":true,"session":"other"})", BridgeSessionKind{K::REUSED, 0}, ""},
      {R"({"ok":true})", BridgeSessionKind{K::REUSED, 0}, ""},
      {R"({"v":1,"ok":false,"err":"ERR_BUSY","msg":"会话参数不同且有人正在看"})", std::nullopt, "ERR_BUSY|桥接拒绝会话（ERR_BUSY）"},
      {R"({"ok":false})", std::nullopt, "ERR_PARAM|桥接拒绝会话（ERR_PARAM）"},
      {R"({"ok":1,"err":7})", std::nullopt, "ERR_PARAM|桥接拒绝会话（ERR_PARAM）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = bridge_open_reply(c.line);
    if (c.kind) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Only the prefix is compared, since the rest of the message depends on the parse failure.
  EXPECT_TRUE(bridge_open_reply("{").error().starts_with("协商响应非法: "));
  EXPECT_EQ((BridgeSessionKind{K::SHARED, 2}).text(), "Shared { others: 2 }");
  EXPECT_EQ((BridgeSessionKind{K::STARTED, 0}).trace_value(), "started");
}

// The host is what stands before the last colon, so "::1:5555" gives "::1". The part after it must
// be digits throughout and fit 16 bits: 70000 is above 65535 and "5x" has a stray letter, so both
// give no host.
TEST(BridgeClient, HostAndStartScript) {
  EXPECT_EQ(direct_host("127.0.0.2:30000"), std::optional<std::string>("127.0.0.2"));
  EXPECT_EQ(direct_host("::1:5555"), std::optional<std::string>("::1"));
  EXPECT_EQ(direct_host("emulator"), std::nullopt);
  EXPECT_EQ(direct_host("h:70000"), std::nullopt);
  EXPECT_EQ(direct_host("h:5x"), std::nullopt);
  EXPECT_EQ(device_bridge_path("0a1b2c3d"), "/data/local/tmp/.vornale-bridge-0a1b2c3d");
  const std::string script = bridge_start_script("/data/local/tmp/.vornale-bridge-0a1b2c3d", "/data/local/tmp/j.jar");
  EXPECT_NE(script.find("grep -qaE '^(/data/local/tmp/)?\\.vornale-bridge-'"), std::string::npos);
  EXPECT_NE(script.find("; sleep 1; nohup /data/local/tmp/.vornale-bridge-0a1b2c3d --jar /data/local/tmp/j.jar "
                        "--warm 60 > /data/local/tmp/.vornale-bridge.log 2>&1 &"),
            std::string::npos);
}

// The adb path does not exist either, yet the error speaks of the bridge file: its absence is
// found first. The empty optional is that missing file.
TEST(BridgeClient, BootstrapWithoutABridgeFileFailsAtOnce) {
  BridgeBootstrapContext ctx{"/nonexistent/adb", STAND_IN_JAR, std::nullopt, "127.0.0.2:30000", nullptr, nullptr};
  const auto r = run(bridge_bootstrap(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("直连不可用：App 未自带 zqw-bridge（")) << r.error();
  EXPECT_TRUE(r.error().ends_with("resources/bridge）")) << r.error();
}

// A scripted bridge: answers the first line on its control port with `reply`, then serves `head` on video.
class ScriptedBridge {
 public:
  // Both ports listen before the thread starts, so a client may connect as soon as the constructor
  // returns. The thread serves one control connection and at most one video connection, in that
  // order.
  ScriptedBridge(std::string reply, std::string head) {
    control_ = listen(control_port_);
    video_ = listen(video_port_);
    // reply and head are captured by value, because the parameters are gone once the constructor
    // returns while the thread still sends them.
    thread_ = std::thread([this, reply, head] {
      const int c = ::accept(control_, nullptr, nullptr);
      char ch;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') request_.push_back(ch);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // A reply without a line break would leave the client waiting for more; closing the sending
      // side shows it an end of stream in the middle of the line.
      if (reply.find('\n') == std::string::npos) ::shutdown(c, SHUT_WR);
      // An empty head is for negotiations that must fail. The client then opens no video
      // connection, and an accept here would block the thread and the join in the destructor.
      const int v = head.empty() ? -1 : ::accept(video_, nullptr, nullptr);
      video_conn_.store(v);
      if (v >= 0) {
        ::send(v, head.data(), head.size(), MSG_NOSIGNAL);
        ::recv(v, &ch, 1, 0);  // until the console closes
        ::close(v);
      }
      ::recv(c, &ch, 1, 0);
      ::close(c);
    });
  }
  // The join waits until the console has closed its sockets, as the thread sits in recv until
  // then. Results that hold the streams must therefore be closed or destroyed first; declaring
  // them after the bridge does that.
  ~ScriptedBridge() {
    thread_.join();
    ::close(control_);
    ::close(video_);
  }
  DirectRequest ports() const { return {video_port_, control_port_}; }
  static std::uint16_t unused_port() {
    std::uint16_t port = 0;
    ::close(listen(port));
    return port;
  }
  // Read it only after the client has its reply: the thread fills the string without a lock, but
  // finishes before it sends.
  const std::string& request() const { return request_; }
  // Ends the video connection from this side (a test that gave up waiting for the console).
  void hang_up() {
    // Still -1 when no video connection was accepted, and then nothing happens. shutdown wakes the
    // thread from its recv and leaves the descriptor to it, so that close is called once.
    const int v = video_conn_.load();
    if (v >= 0) ::shutdown(v, SHUT_RDWR);
  }

 private:
  static int listen(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }
  std::uint16_t control_port_ = 0, video_port_ = 0;
  int control_ = -1, video_ = -1;
  std::atomic<int> video_conn_{-1};
  std::string request_;
  std::thread thread_;
};

// The -1 stays when getsockopt fails and matches none of the expected values, so a failed call
// cannot pass for a right setting.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(BridgeClient, DirectStreamsAgainstAScriptedBridge) {
  // One zero byte, a name field of 64 bytes ("Phone" is 5, padded with 59 zeros) and the 4-byte
  // codec id: 69 bytes. The client consumes the first 65.
  std::string head(1, '\0');
  head += std::string("Phone") + std::string(59, '\0') + "h264";
  StreamOptions o;
  o.max_size = 720;
  o.max_fps = 30;
  o.video_bit_rate = 4000000;
  {
    ScriptedBridge b(R"({"v":1,"ok":true,"bridge":"0.1.0","session":"shared","clients":2})" "\n", head);
    auto r = run(connect_direct_streams("127.0.0.1:5555", b.ports(), o, nullptr));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->device_name, "Phone");
    EXPECT_EQ(r->session.text(), "Shared { others: 2 }");
    std::string codec(4, '\0');
    asio::read(r->video, asio::buffer(codec));
    EXPECT_EQ(codec, "h264");  // the codec id is left for the video reader
    // Both sockets notice a box that vanished: keepalive after 10 s idle, every 5 s, 3 probes.
    for (auto* socket : {&r->video, &r->control}) {
      const int fd = socket->native_handle();
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    }
  }
  {
    // A bridge that sends part of its video head and then nothing: the read gives up after 10 s.
    ScriptedBridge b(R"({"ok":true,"session":"started"})" "\n", head.substr(0, 10));
    // Shared with the coroutine, as are copies of the ports and options: if the wait below gives
    // up and the ASSERT leaves the test, the coroutine can still write its result.
    auto out = std::make_shared<std::optional<Result<DirectStreams>>>();
    auto connect = [out, ports = b.ports(), o]() -> asio::awaitable<void> {
      out->emplace(co_await connect_direct_streams("127.0.0.1:5555", ports, o, nullptr));
    };
    // Runs on the shared runtime and not on this thread, so the test can bound its wait. 40 s
    // leaves ample room above the expected 10 s.
    auto pending = asio::co_spawn(Runtime::global().executor(), connect, asio::use_future);
    const auto waited = pending.wait_for(40s);
    // Comes before the ASSERT, so that a read that never gave up is ended and the bridge's
    // destructor does not wait on it for ever.
    b.hang_up();
    ASSERT_EQ(waited, std::future_status::ready);
    pending.get();
    ASSERT_FALSE(**out);
    EXPECT_EQ((*out)->error(), "读直连回放头失败: " + asio::error::make_error_code(asio::error::timed_out).message());
  }
  struct Case {
    std::string reply;
    std::string error;
  };
  // The second reply ends without a line break, so the peer closes in mid-line. The third is 5000
  // bytes without one, above the limit of 4096. An empty error means that only the prefix is
  // checked.
  const std::vector<Case> cases = {
      {R"({"ok":false,"err":"ERR_BUSY"})" "\n", "ERR_BUSY|桥接拒绝会话（ERR_BUSY）"},
      {R"({"ok":true)", "桥接在协商时关闭了连接"},
      {std::string(5000, 'x'), "协商响应过长"},
      {"not json\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    ScriptedBridge b(c.reply, "");
    auto r = run(connect_direct_streams("127.0.0.1:5555", b.ports(), o, nullptr));
    ASSERT_FALSE(r);
    if (c.error.empty()) EXPECT_TRUE(r.error().starts_with("协商响应非法: ")) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
  // A reply of exactly 4096 bytes before its line break is still read.
  std::string padded = R"({"ok":true,"session":"started","pad":")";
  // Fills up to 4096 bytes, less the 2 for the closing quote and brace; the line break sent after
  // it is byte 4097.
  padded += std::string(4096 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 4096u);
  ScriptedBridge b(padded + "\n", head);
  auto r = run(connect_direct_streams("127.0.0.1:5555", b.ports(), o, nullptr));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->session.text(), "Started");
  r->video.close();
  r->control.close();
  EXPECT_EQ(b.request(), R"({"args":{"maxFps":30,"maxSize":720,"videoBitRate":4000000},"op":"open","v":1})");
  EXPECT_EQ(run(connect_direct_streams("nohost", b.ports(), o, nullptr)).error(),
            "直连模式要求 host:port 形式的设备键，实际为 nohost");
}

TEST(BridgeClient, PingsTheBridgeProgram) {
  // Ports the kernel just handed out and took back.
  const auto video = ScriptedBridge::unused_port(), control = ScriptedBridge::unused_port();
  std::string exe = NATIVE_BRIDGE, a1 = "--video", a2 = std::to_string(video), a3 = "--control",
              a4 = std::to_string(control);
  // posix_spawn takes pointers to writable characters, so the arguments live in named strings
  // whose buffers last through the call.
  char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Kept in a variable and checked with EXPECT, so that a failure still reaches the kill and
  // waitpid below and leaves no process behind.
  const bool alive = run(bridge_ping_repeatedly("127.0.0.1", control, 100, 100ms));  // until it listens
  EXPECT_TRUE(alive);
  EXPECT_TRUE(run(bridge_ping("localhost", control)));  // a host name is resolved
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has returned, so the program is gone and its ports are closed; the clock measures only
  // the failed attempt.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(bridge_alive("127.0.0.1", video, control, 0)));  // one attempt, no wait
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 800ms);
}

}  // namespace
}  // namespace vornale
