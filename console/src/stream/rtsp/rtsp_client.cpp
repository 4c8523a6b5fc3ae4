/*
 * Sets up one RTSP connection, then runs it with two detached coroutines that share the client
 * object. The handshake goes through one socket, request by request, and carries surplus bytes
 * from each response to the next and finally into the read loop. That loop cuts the stream into
 * frames, rebuilds access units, repairs their frame numbers and broadcasts them. Later PLAY,
 * OPTIONS and TEARDOWN requests leave through a duplicated descriptor under its own mutex, and
 * their answers are not awaited. The `closed` flag ends both loops, each at its next check.
 */
#include "stream/rtsp/rtsp_client.hpp"

#include "stream/rtsp/h264_bits.hpp"
#include "stream/rtsp/rtsp_response.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

namespace {

// Errors come back as values instead of exceptions, so in a `||` race a failed operation also
// counts as finished and ends the race.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 32768;

// The timer's own error is dropped, so a cancelled wait returns just like an expired one; callers
// learn which side won from the race's index.
asio::awaitable<void> expire(std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(use_nothrow);
}

struct ReadSome {
  boost::system::error_code ec;
  std::size_t n = 0;
};

asio::awaitable<ReadSome> read_some(tcp::socket& socket, asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket.async_read_some(buf, use_nothrow);
  co_return ReadSome{ec, n};
}

// The connection while it is being set up: the socket, the bytes received beyond the last response, the CSeq.
struct Handshake {
  tcp::socket socket;
  std::vector<std::uint8_t> pending;
  std::uint32_t cseq = 0;
  std::uint32_t next_cseq() { return ++cseq; }
};

// The reader takes over the surplus bytes of the previous exchange, and whatever follows this
// response goes back into `pending`. step() runs before the first read because those bytes may
// already hold a whole response.
asio::awaitable<Result<RtspResponse>> read_response(Handshake& hs) {
  RtspResponseReader reader(std::move(hs.pending));
  hs.pending.clear();
  std::vector<std::uint8_t> scratch(RTSP_HEAD_READ);
  for (;;) {
    auto step = reader.step();
    if (!step) co_return step.failure();
    if (*step) {
      RtspResponse r = std::move(**step);
      hs.pending = std::move(r.leftover);
      r.leftover.clear();
      co_return r;
    }
    // The buffer is built from a raw pointer and a length, so read_size() must not exceed
    // RTSP_HEAD_READ, the size of `scratch`.
    auto [ec, n] = co_await hs.socket.async_read_some(asio::buffer(scratch.data(), reader.read_size()), use_nothrow);
    if (ec == asio::error::eof) {
      // End of stream is left to the next step() to judge: a body cut short is still returned, an
      // unfinished head is an error.
      reader.end_of_stream();
    } else if (ec) {
      co_return fail((reader.in_body() ? "读 RTSP body 失败: " : "读 RTSP 响应失败: ") + ec.message());
    } else {
      reader.feed(scratch.data(), n);
    }
  }
}

asio::awaitable<Result<void>> write_request(Handshake& hs, const std::string& text, const char* what) {
  auto [ec, n] = co_await asio::async_write(hs.socket, asio::buffer(text), use_nothrow);
  if (!ec && n != text.size()) ec = asio::error::eof;
  if (ec) co_return fail(std::string("写 ") + what + " 失败: " + ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<RtspResponse>> exchange(Handshake& hs, const std::string& text, const char* what) {
  auto written = co_await write_request(hs, text, what);
  if (!written) co_return written.failure();
  co_return co_await read_response(hs);
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Tries the resolved endpoints in order until one connects; on failure the message carries the
// error of the last one tried.
asio::awaitable<Result<void>> tcp_connect(tcp::socket& socket, const RtspClient& c, const std::string& address) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string port_text = std::to_string(c.port);
  auto [rec, found] = co_await resolver.async_resolve(c.host, port_text, use_nothrow);
  if (rec) co_return fail("连接 " + address + " 失败: " + rec.message());
  std::string last = "could not resolve to any address";
  for (const auto& entry : found) {
    boost::system::error_code ignored;
    // A socket whose connect failed cannot be relied on for another attempt, so it is closed
    // first; async_connect then opens it again for the protocol of the next endpoint.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_nothrow);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return Result<void>{};
    }
    last = ec.message();
  }
  co_return fail("连接 " + address + " 失败: " + last);
}

// DESCRIBE (twice at most, the second with Digest), SETUP of the video and control tracks, PLAY.
asio::awaitable<Result<void>> run_handshake(Handshake& hs, RtspClient& c, const std::string& address,
                                            std::string& video_control) {
  auto connected = co_await tcp_connect(hs.socket, c, address);
  if (!connected) co_return connected;
  const DigestAccount account{c.user, c.password};
  const std::string url = rtsp_base_url(c.host, c.port);
  std::string nonce;
  bool got_nonce = false, refused_twice = false;
  std::vector<SdpMedia> media;
  // The first attempt has no Authorization and serves to obtain the nonce from the 401; the second
  // signs with it. A 401 on the second attempt sets `refused_twice` and the loop ends. The same
  // nonce signs each later request of the connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint32_t cseq = hs.next_cseq();
    const std::string auth = attempt == 0 ? std::string() : digest_authorization(account, nonce, "DESCRIBE", url);
    auto r = co_await exchange(hs, describe_request(url, cseq, auth), "DESCRIBE");
    if (!r) co_return r.failure();
    if (contains(r->status_line, "401")) {
      auto found = find_digest_nonce(r->headers);
      if (!found) co_return fail("401 响应里没有 nonce");
      nonce = std::move(*found);
      got_nonce = true;
      if (attempt == 1) refused_twice = true;
      continue;
    }
    if (contains(r->status_line, "200")) {
      media = parse_sdp(utf8_lossy(std::string_view(reinterpret_cast<const char*>(r->body.data()), r->body.size())));
      break;
    }
    co_return fail("DESCRIBE 失败: " + r->status_line);
  }
  if (!got_nonce || refused_twice) co_return fail("DESCRIBE 认证未通过");
  const SdpMedia* video = nullptr;
  const SdpMedia* lgcmd = nullptr;
  // The first track of each kind wins. The pointers refer into `media`, which must not change
  // until the handshake is done.
  for (const auto& m : media) {
    if (!video && m.media == "video") video = &m;
    if (!lgcmd && m.media == "lgcmd") lgcmd = &m;
  }
  if (!video) co_return fail("SDP 里没有 video track");
  {
    std::lock_guard lock(c.state_mutex);
    if (video->frame_size) c.video_size = video->frame_size;
    if (video->sprop_parameter_sets) c.codec_config = sprop_to_annexb(*video->sprop_parameter_sets);
  }
  video_control = video->control;

  const std::string video_url = url + "/" + video->control;
  // The session argument is empty because the server assigns the id in this response. Video gets
  // channels 0 and 1, and the read loop relies on this when it keeps channel 0 alone.
  auto setup = co_await exchange(
      hs, setup_request(video_url, hs.next_cseq(), 0, "", digest_authorization(account, nonce, "SETUP", video_url)),
      "SETUP(video)");
  if (!setup) co_return setup.failure();
  if (!contains(setup->status_line, "200")) co_return fail("SETUP video 失败: " + setup->status_line);
  auto session = parse_session_header(setup->headers);
  if (!session) co_return fail("SETUP 响应里没有 Session");

  if (lgcmd) {
    const std::string track_url = url + "/" + lgcmd->control;
    // The control track joins the same session on channels 2 and 3. A refusal by status only
    // leaves `lgcmd_available` false, while a failed exchange aborts the handshake, since the
    // connection itself is then unusable.
    auto r = co_await exchange(hs,
                               setup_request(track_url, hs.next_cseq(), 2, *session,
                                             digest_authorization(account, nonce, "SETUP", track_url)),
                               "SETUP(lgcmd)");
    if (!r) co_return r.failure();
    if (contains(r->status_line, "200")) {
      c.lgcmd_available = true;
    } else {
      std::fprintf(stderr, "[rtsp] SETUP lgcmd 失败（无控制通道）: %s\n", r->status_line.c_str());
    }
  }

  const std::string play_uri = url + "/";
  auto play = co_await exchange(
      hs, play_request(play_uri, hs.next_cseq(), *session, digest_authorization(account, nonce, "PLAY", play_uri)),
      "PLAY");
  if (!play) co_return play.failure();
  if (!contains(play->status_line, "200")) co_return fail("PLAY 失败: " + play->status_line);
  // An id in the PLAY response replaces the one from SETUP; without one the SETUP id stays.
  if (auto replaced = parse_session_header(play->headers)) session = std::move(replaced);

  // The session is published only after PLAY succeeded. Until then its id is empty, which makes
  // send_session_request return without sending.
  std::lock_guard lock(c.state_mutex);
  c.session_state = RtspSessionState{*session, nonce, url};
  co_return Result<void>{};
}

// The unit is repaired and checked for a key frame before send(), because it is moved away there.
// The vector is emptied afterwards so that moved-from units are not delivered again.
void deliver(RtspClient& c, FrameNumRenumberer& renumber, std::vector<AccessUnit>& units) {
  for (auto& unit : units) {
    renumber.process(unit);
    c.frames_sent.fetch_add(1);
    if (has_keyframe(unit)) c.keyframes_sent.fetch_add(1);
    c.frames->send(std::move(unit));
  }
  units.clear();
}

asio::awaitable<void> rtsp_read_loop(tcp::socket socket, std::vector<std::uint8_t> pending, std::string address,
                                     RtspClientPtr client) {
  RtspClient& c = *client;
  // Nothing is read from the socket before a permit is given or the client is closed.
  co_await c.start_signal.wait(c.closed);
  std::vector<std::uint8_t> buffer = std::move(pending);
  std::vector<std::uint8_t> scratch(READ_CHUNK);
  H264Depacketizer depacketizer;
  FrameNumRenumberer renumber;
  std::vector<AccessUnit> units;
  const auto on_frame = [&](std::uint8_t channel, std::span<const std::uint8_t> payload) {
    if (channel != 0) return;  // RTCP and the control track are read and dropped
    c.rtp_packets.fetch_add(1);
    // Only the fixed 12-byte RTP header is taken off: a packet of 1012 bytes adds 1000. The
    // comparison keeps shorter packets from wrapping the unsigned subtraction.
    c.rtp_payload_bytes.fetch_add(payload.size() > 12 ? payload.size() - 12 : 0);
    depacketizer.push(payload, units);
  };
  while (!c.closed.load()) {
    // Parsing comes before reading because the bytes left over from the PLAY response may already
    // contain whole frames.
    take_interleaved_frames(buffer, on_frame);
    deliver(c, renumber, units);
    // The time-out only lets `closed` be seen while the stream is idle.
    auto race = read_some(socket, asio::buffer(scratch)) || expire(c.timings.read_timeout);
    auto r = co_await std::move(race);
    // Index 1 means the time-out won, so the loop only goes back to check `closed`; no new bytes
    // were added to `buffer`.
    if (r.index() == 1) continue;
    const ReadSome got = std::get<0>(r);
    if (got.ec || got.n == 0) break;
    buffer.insert(buffer.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got.n));
  }
  // Also set when the peer ended the stream, so that the keep-alive loop stops at its next tick.
  c.closed = true;
  std::fprintf(stderr, "[rtsp] 读循环结束（%s）\n", address.c_str());
}

// Sends a session request with one non-blocking attempt; the answer arrives on the stream and is skipped.
void send_session_request(RtspClient& c, std::string_view method, std::uint32_t cseq) {
  RtspSessionState st;
  {
    // The state is copied and its mutex released before the writer mutex is taken, so the two are
    // not held together here.
    std::lock_guard lock(c.state_mutex);
    st = c.session_state;
  }
  if (st.session.empty() || st.url.empty()) return;
  const std::string uri = st.url + "/";
  const std::string auth = digest_authorization(DigestAccount{c.user, c.password}, st.nonce, method, uri);
  const std::string text = method == "PLAY" ? play_request(uri, cseq, st.session, auth)
                                            : session_request(method, uri, cseq, st.session, auth);
  std::lock_guard lock(c.writer_mutex);
  if (!c.writer) return;
  boost::system::error_code ignored;
  // With a full send buffer the socket reports an error instead of waiting, and the request is
  // dropped.
  c.writer->send(asio::buffer(text), 0, ignored);
}

// Sleeps first, so with the default timing the first OPTIONS leaves 30 seconds after the start.
// `closed` is checked only after a sleep, so this loop can hold the client for up to one interval
// after closing.
asio::awaitable<void> rtsp_keepalive_loop(RtspClientPtr client) {
  for (;;) {
    co_await expire(client->timings.keepalive);
    if (client->closed.load()) co_return;
    send_session_request(*client, "OPTIONS", CSEQ_OPTIONS);
  }
}

}  // namespace

asio::awaitable<void> StartSignal::wait(const std::atomic<bool>& stop) {
  for (;;) {
    // The ticket is taken before the checks so that a notification arriving between them and the
    // wait is not missed. Swapping the two steps could leave the loop asleep with a permit
    // waiting.
    const auto ticket = notify_.ticket();
    // The exchange takes the permit and clears it in one step, so two waiters cannot both use it.
    if (permit_.exchange(false) || stop.load()) co_return;
    co_await notify_.wait(ticket);
  }
}

// Shutdown acts on the connection rather than on one descriptor, so the peer sees the end of
// sending even if the duplicate is still open. `writer` is empty when the setup failed earlier.
RtspClient::~RtspClient() {
  if (writer) {
    boost::system::error_code ignored;
    writer->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

asio::awaitable<Result<RtspClientPtr>> rtsp_connect(std::string host, std::uint16_t port, std::string user,
                                                   std::string password,
                                                   std::chrono::steady_clock::duration connect_timeout,
                                                   RtspTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  // Built before `host` is moved into the client below.
  const std::string address = host + ":" + std::to_string(port);
  auto client = std::make_shared<RtspClient>();
  client->host = std::move(host);
  client->user = std::move(user);
  client->password = std::move(password);
  client->connect_timeout = connect_timeout;
  client->port = port;
  client->timings = timings;

  Handshake hs{tcp::socket(ex), {}, 0};
  std::string video_control;
  // One limit covers resolving, connecting and all exchanges. Both sides of the race use `hs`,
  // `client` and the strings by reference or not at all, so these must outlive the await.
  auto race = run_handshake(hs, *client, address, video_control) || expire(connect_timeout);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return fail("连接 " + address + " 超时");
  Result<void> done = std::move(std::get<0>(outcome));
  if (!done) co_return done.failure();

  // A second descriptor for the sending side, so PLAY and TEARDOWN never touch the read loop's socket object.
  const int fd = ::dup(hs.socket.native_handle());
  if (fd < 0) co_return fail("连接 " + address + " 失败: dup");
  boost::system::error_code ec;
  tcp::socket writer(ex);
  // The protocol, IPv4 or IPv6, is read from the connected socket because assign() needs it to
  // match the descriptor.
  writer.assign(hs.socket.local_endpoint(ec).protocol(), fd, ec);
  if (!ec) writer.non_blocking(true, ec);
  if (ec) {
    ::close(fd);
    co_return fail("连接 " + address + " 失败: " + ec.message());
  }
  {
    std::lock_guard lock(client->writer_mutex);
    client->writer.emplace(std::move(writer));
  }
  std::string session;
  {
    std::lock_guard lock(client->state_mutex);
    session = client->session_state.session;
  }
  std::fprintf(stderr, "[rtsp] 已连接 %s session=%s video=%s lgcmd=%s\n", address.c_str(), session.c_str(),
               video_control.c_str(), client->lgcmd_available ? "ok" : "unavailable");
  // Both loops start only after `writer` and the session state are filled in. Each holds its own
  // shared pointer, so the client outlives a caller that drops its copy.
  asio::co_spawn(ex, rtsp_read_loop(std::move(hs.socket), std::move(hs.pending), address, client), asio::detached);
  asio::co_spawn(ex, rtsp_keepalive_loop(client), asio::detached);
  co_return client;
}

void rtsp_send_play(RtspClient& client) { send_session_request(client, "PLAY", CSEQ_PLAY); }

void rtsp_close(RtspClient& client) {
  // `closed` must be set before the wake-up, since a read loop still waiting for its start checks
  // the flag again when woken and would otherwise go back to sleep.
  client.closed = true;
  client.start_signal.wake_all();
  send_session_request(client, "TEARDOWN", CSEQ_TEARDOWN);
}

}  // namespace vornale
