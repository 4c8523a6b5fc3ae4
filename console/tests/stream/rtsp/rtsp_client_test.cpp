// The RTSP client against a scripted loopback peer: the request sequence and Digest, each connect failure, the
// first access units, the later PLAY/TEARDOWN/OPTIONS and the end of the read loop.
#include "stream/rtsp/rtsp_client.hpp"

#include "h264_test_streams.hpp"
#include "stream/run_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vornale {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::run_task;

// Runs the RTSP client against a scripted server that listens on loopback in its own thread. An
// answer function turns each parsed request and its zero-based index into the reply text, and the
// server logs the request so that a test can check what was really sent. connect_to takes the
// client through the whole handshake; after that a test subscribes to the frames, gives the start
// signal and plays either side by hand. Log lines are checked by capturing stderr around the step
// that writes them.
struct Request {
  std::string method, uri, text;
  std::string header(std::string_view name) const {
    // Finds the first place where the name is followed by a colon and a space, with case
    // significant. A missing header gives an empty string, which the tests use to show that a
    // header was not sent.
    const auto at = text.find(std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 2;
    return text.substr(start, text.find("\r\n", start) - start);
  }
};

// Answers each request with what `answer` returns (nothing: no answer; "close": drop the connection).
class ScriptedPeer {
 public:
  using Answer = std::function<std::string(const Request&, int index)>;
  // The thread starts in the body, after all members are built, since serve uses them at once.
  // answer runs on that thread, not on the test's.
  explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Shutting the socket down makes a blocked read return with an error, so serve leaves its loop
    // and the join below can finish. The join cannot be left out: destroying a joinable
    // std::thread ends the process.
    if (peer_) peer_->shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy, because serve may append to the list while the caller is still reading.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests arrived (or 5 s passed).
  std::vector<Request> wait_for(std::size_t n) {
    // On timeout this returns whatever has arrived, so callers must check the size before they
    // index.
    for (int i = 0; i < 500 && requests().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return requests();
  }
  void send(const std::string& bytes) {
    // Answers from serve and bytes pushed by a test both pass through here; the lock keeps one
    // write from landing in the middle of another.
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;  // the client may have hung up already
    if (peer_) asio::write(*peer_, asio::buffer(bytes), ignored);
  }
  void drop() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    // Shuts down but does not close, so peer_ stays a valid object for the read in serve, which
    // then ends with an error.
    if (peer_) peer_->shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    {
      // send and drop look at peer_ from other threads, so it is filled under the lock. Until then
      // both do nothing.
      std::lock_guard lock(mutex_);
      peer_ = std::move(s);
    }
    asio::streambuf buf;
    for (int index = 0; !stop_; ++index) {
      // A request ends at its blank line, and no body is read. n includes that blank line, while
      // buf may already hold the start of the next request, which is why only n bytes are
      // consumed.
      const auto n = asio::read_until(*peer_, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      Request r;
      r.text = text;
      r.method = text.substr(0, text.find(' '));
      // The URI lies between the first two spaces of the request line.
      r.uri = text.substr(r.method.size() + 1, text.find(' ', r.method.size() + 1) - r.method.size() - 1);
      {
        // The request is logged before its answer goes out. Once connect_to has succeeded, the
        // whole handshake is therefore in the list, and tests can read it without waiting.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      const std::string reply = answer_(r, index);
      // The exact text "close" is a command to the peer and is not sent.
      if (reply == "close") {
        drop();
        return;
      }
      if (!reply.empty()) send(reply);
    }
  }

  Answer answer_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port, which port() reports. The acceptor listens as soon as
  // it is built, so a client may connect before serve reaches accept. It is built from io_, which
  // must stay declared above it.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<tcp::socket> peer_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two tracks, video and lgcmd, with relative control values: the client has to append them to the
// base address to get the SETUP URIs.
constexpr const char* SDP =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
    "a=control:stream=0\r\nm=lgcmd 0 RTP/AVP 97\r\na=control:stream=1\r\n";

// Echoes the CSeq of the request. Each header in extra must bring its own line end, and
// Content-Length is added only for a non-empty body, so a case can announce a false length through
// extra.
std::string reply(const Request& r, std::string status, std::string extra = "", std::string body = "") {
  std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + r.header("CSeq") + "\r\n" + extra;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// Same framing as on the wire, but as a string, so that it can be joined with reply texts and
// passed to send.
std::string interleaved(std::uint8_t channel, const testing::Bytes& payload) {
  std::string f{'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size() & 0xFF)};
  return f + std::string(payload.begin(), payload.end());
}

// A well-behaved box; `sdp` and the lgcmd answer can be changed, and frames may precede the PLAY answer.
ScriptedPeer::Answer good_box(std::string sdp = SDP, std::string lgcmd_status = "200 OK", std::string before_play = "") {
  // Captures by copy, because the returned function outlives the arguments. It keeps no state: the
  // index alone decides that the first DESCRIBE is challenged and the second accepted.
  return [=](const Request& r, int index) -> std::string {
    if (r.method == "DESCRIBE" && index == 0)
      return reply(r, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"LIVE555 Streaming Media\", nonce=\"n1\"\r\n");
    if (r.method == "DESCRIBE") return reply(r, "200 OK", "Content-Type: application/sdp\r\n", sdp);
    // This must come before the general SETUP line, which would otherwise answer for the lgcmd
    // track too and hide lgcmd_status.
    if (r.method == "SETUP" && r.uri.ends_with("stream=1")) return reply(r, lgcmd_status, "Session: S9\r\n");
    if (r.method == "SETUP") return reply(r, "200 OK", "Session: S9;timeout=65\r\n");
    // The PLAY sent later by rtsp_send_play has CSeq 90 and gets a plain answer, so before_play
    // goes out only during the handshake.
    if (r.method == "PLAY" && r.header("CSeq") != "90") return before_play + reply(r, "200 OK", "Session: S9\r\n");
    return reply(r, "200 OK");
  };
}

Result<RtspClientPtr> connect_to(std::uint16_t port, std::chrono::milliseconds timeout = 2000ms,
                                 RtspTimings timings = {}) {
  return run_task(rtsp_connect("127.0.0.1", port, "user", "pass", timeout, timings));
}

// Polls for up to 3 seconds (300 times 10 ms) and returns nothing if no unit arrives.
std::optional<AccessUnitBroadcast::Item> next_unit(AccessUnitBroadcast::Receiver& rx) {
  for (int i = 0; i < 300; ++i) {
    auto got = rx.try_recv();
    if (got.status == AccessUnitBroadcast::Status::ITEM) return got.item;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RtspClient, HandshakeStreamAndLaterRequests) {
  const auto nal = testing::Bytes{0x65, 1, 2, 3};
  // The frame is sent ahead of the PLAY answer, so the client meets binary data while it waits for
  // text and has to keep it for the stream.
  ScriptedPeer box(good_box(SDP, "200 OK", interleaved(0, testing::rtp_packet(7, true, nal))));
  ::testing::internal::CaptureStderr();
  auto client = connect_to(box.port(), 2000ms, RtspTimings{200ms, 5s});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_NE(err.find("[rtsp] 已连接 127.0.0.1:" + std::to_string(box.port()) + " session=S9 video=stream=0 lgcmd=ok"),
            std::string::npos)
      << err;
  // The password must not show up in the log.
  EXPECT_EQ(err.find("pass"), std::string::npos);

  auto reqs = box.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(box.port()) + "/desktop";
  const DigestAccount account{"user", "pass"};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DESCRIBE", base}, {"DESCRIBE", base}, {"SETUP", base + "/stream=0"}, {"SETUP", base + "/stream=1"},
      {"PLAY", base + "/"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, want[i].first);
    EXPECT_EQ(reqs[i].uri, want[i].second);
    EXPECT_EQ(reqs[i].header("CSeq"), std::to_string(i + 1));
    if (i > 0) {
      // The digest covers method and URI, so each request needs its own value; reusing the one
      // from DESCRIBE would fail here.
      EXPECT_EQ(reqs[i].header("Authorization"), digest_authorization(account, "n1", want[i].first, want[i].second));
    }
  }
  // The first request has no nonce to answer yet, and the first SETUP has no session. The second
  // SETUP sends S9 alone, without the ";timeout=65" the server added.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[2].header("Session"), "");
  EXPECT_EQ(reqs[3].header("Session"), "S9");
  EXPECT_EQ(reqs[3].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");

  RtspClient& c = **client;
  EXPECT_EQ(c.codec_config_copy(), testing::annexb({{0x67, 0x42, 0x00, 0x1F, 0x95, 0xA8, 0x14, 0x01, 0x6E, 0x40},
                                                   {0x68, 0xCE, 0x3C, 0x80}}));
  // The frame that came with the PLAY answer is the first unit once the loop is started.
  auto rx = c.frames->subscribe();
  // The subscription is made first, so the receiver exists when the loop hands out the kept frame.
  c.start_signal.give();
  auto unit = next_unit(rx);
  ASSERT_TRUE(unit);
  EXPECT_EQ(**unit, testing::annexb({nal}));
  // The frame on channel 1 and the stray text must be passed over. The counters below show it: two
  // RTP packets, two units, and one keyframe from the 0x65 slice.
  box.send(interleaved(1, {1, 2, 3}) + "garbage" + interleaved(0, testing::rtp_packet(8, true, {0x41, 9})));
  unit = next_unit(rx);
  ASSERT_TRUE(unit);
  EXPECT_EQ(**unit, testing::annexb({{0x41, 9}}));
  EXPECT_EQ(c.rtp_packets.load(), 2u);
  EXPECT_EQ(c.frames_sent.load(), 2u);
  EXPECT_EQ(c.keyframes_sent.load(), 1u);

  rtsp_send_play(c);
  reqs = box.wait_for(7);  // the PLAY, then an OPTIONS from the keep-alive
  ASSERT_GE(reqs.size(), 7u);
  EXPECT_EQ(reqs[5].method, "PLAY");
  // Requests after the handshake have fixed numbers: 90 for PLAY, 91 for TEARDOWN and 92 for
  // OPTIONS.
  EXPECT_EQ(reqs[5].header("CSeq"), "90");
  EXPECT_EQ(reqs[6].method, "OPTIONS");
  EXPECT_EQ(reqs[6].header("CSeq"), "92");
  EXPECT_EQ(reqs[6].header("Session"), "S9");

  ::testing::internal::CaptureStderr();
  rtsp_close(c);
  reqs = box.wait_for(8);
  // Searches for TEARDOWN instead of expecting it at a fixed index, because further keep-alive
  // requests may come before it.
  const auto teardown = std::find_if(reqs.begin() + 6, reqs.end(), [](auto& r) { return r.method == "TEARDOWN"; });
  ASSERT_NE(teardown, reqs.end());
  EXPECT_EQ(teardown->header("CSeq"), "91");
  EXPECT_TRUE(c.closed.load());
  // Gives the read loop time to write its closing line before the capture is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[rtsp] 读循环结束（127.0.0.1:"), std::string::npos);
}

TEST(RtspClient, ConnectFailures) {
  const std::string no_lgcmd = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:v\r\n";
  // Rows that break a single step pass all other requests to good_box. Building a new one per
  // request works because its answers depend only on the request and the index.
  struct Case {
    const char* name;
    ScriptedPeer::Answer answer;
    std::string error;
  } cases[] = {
      {"no challenge", [](const Request& r, int) { return reply(r, "200 OK", "", SDP); }, "DESCRIBE 认证未通过"},
      {"401 twice",
       [](const Request& r, int) { return reply(r, "401 Unauthorized", "WWW-Authenticate: Digest nonce=\"x\"\r\n"); },
       "DESCRIBE 认证未通过"},
      {"no nonce", [](const Request& r, int) { return reply(r, "401 Unauthorized", "WWW-Authenticate: Digest\r\n"); },
       "401 响应里没有 nonce"},
      {"unclosed nonce",
       [](const Request& r, int) { return reply(r, "401 Unauthorized", "WWW-Authenticate: Digest nonce=\"x\r\n"); },
       "401 响应里没有 nonce"},
      {"DESCRIBE refused", [](const Request& r, int) { return reply(r, "404 Not Found"); },
       "DESCRIBE 失败: RTSP/1.0 404 Not Found"},
      {"no video", good_box("v=0\r\nm=audio 0 RTP/AVP 0\r\n"), "SDP 里没有 video track"},
      {"SETUP refused",
       [](const Request& r, int i) { return r.method == "SETUP" ? reply(r, "455 Method Not Valid") : good_box()(r, i); },
       "SETUP video 失败: RTSP/1.0 455 Method Not Valid"},
      {"no Session",
       [](const Request& r, int i) { return r.method == "SETUP" ? reply(r, "200 OK") : good_box()(r, i); },
       "SETUP 响应里没有 Session"},
      {"PLAY refused",
       [](const Request& r, int i) { return r.method == "PLAY" ? reply(r, "454 Session Not Found") : good_box()(r, i); },
       "PLAY 失败: RTSP/1.0 454 Session Not Found"},
      {"closed mid-answer", [](const Request&, int) { return std::string("close"); }, "RTSP 连接被对端关闭"},
      {"head too long", [](const Request&, int) { return "RTSP/1.0 200 OK\r\nX: " + std::string(270000, 'a'); },
       "RTSP 响应超长（可能协议不同步）"},
      {"body too long", [](const Request& r, int) { return reply(r, "200 OK", "Content-Length: 999999\r\n"); },
       "RTSP 响应超长（可能协议不同步）"},
  };
  // A new peer per row restarts the index at 0. In the "body too long" row no body is ever sent,
  // so the error must come from the announced length; the "head too long" row sends 270000 bytes
  // with no blank line.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer box(c.answer);
    auto client = connect_to(box.port());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), c.error);
  }

  // A control track the box refuses is not a failure.
  ScriptedPeer refusing(good_box(SDP, "461 Unsupported Transport"));
  ::testing::internal::CaptureStderr();
  auto client = connect_to(refusing.port());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client.ok());
  // The connection stands, but the client has to record that it has no control channel.
  EXPECT_FALSE((*client)->lgcmd_available.load());
  EXPECT_NE(err.find("[rtsp] SETUP lgcmd 失败（无控制通道）: RTSP/1.0 461 Unsupported Transport"), std::string::npos);
  EXPECT_NE(err.find("lgcmd=unavailable"), std::string::npos);
  rtsp_close(**client);

  // Without a control track PLAY is the fourth request.
  ScriptedPeer plain(good_box(no_lgcmd));
  client = connect_to(plain.port());
  ASSERT_TRUE(client.ok());
  const auto reqs = plain.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].method, "PLAY");
  EXPECT_EQ(reqs[3].header("CSeq"), "4");
  rtsp_close(**client);
}

TEST(RtspClient, SilentServerTimesOutAndClosedPortFails) {
  // An empty answer means the peer reads the request and stays silent, so only the client's own
  // 300 ms limit can end the attempt.
  ScriptedPeer silent([](const Request&, int) { return std::string(); });
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto client = connect_to(silent.port(), 300ms);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "连接 " + address + " 超时");

  std::uint16_t closed_port;
  {
    // Binds a port to learn a free number, then lets it go at the end of the block, so that
    // nothing listens there.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  client = connect_to(closed_port);
  ASSERT_FALSE(client.ok());
  // Only the start of the message is compared, because the rest is the system's own error text.
  EXPECT_EQ(client.error().rfind("连接 127.0.0.1:" + std::to_string(closed_port) + " 失败: ", 0), 0u) << client.error();
}

TEST(RtspClient, DroppedConnectionEndsTheReadLoop) {
  ScriptedPeer box(good_box());
  auto client = connect_to(box.port());
  ASSERT_TRUE(client.ok());
  RtspClient& c = **client;
  // The read loop has to be running before the connection drops, since its end is what is tested.
  c.start_signal.give();
  ::testing::internal::CaptureStderr();
  box.drop();
  for (int i = 0; i < 300 && !c.closed.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c.closed.load());
  // closed may be set before the log line is written, so the capture waits a little longer.
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[rtsp] 读循环结束（"), std::string::npos);
}

TEST(RtspClient, RequestsBeforeConnectSendNothing) {
  // This client never connected. Both calls must return without a connection, and closing must
  // still set the flag.
  RtspClient c;
  rtsp_send_play(c);
  rtsp_close(c);
  EXPECT_TRUE(c.closed.load());
}

}  // namespace
}  // namespace vornale
