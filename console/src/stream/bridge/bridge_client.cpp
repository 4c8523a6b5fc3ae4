/*
 * Speaks the bridge's protocol: one JSON line each way on the control port, and a stream with a
 * short head on the video port. The ping functions open a fresh connection per attempt and reduce
 * every outcome to true or false. connect_direct_streams keeps its connections: it opens the
 * control port, negotiates the session there, and only then connects the video port and reads its
 * head. Network steps are raced against a time limit, and both sockets pass to the caller on
 * success.
 */
#include "stream/bridge/bridge_client.hpp"

#include "stream/adb/adb_parser.hpp"
#include "stream/session/session_clock.hpp"
#include "stream/session/socket_io.hpp"
#include "stream/session/stream_sockets.hpp"
#include "support/strict_json.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <iostream>
#include <vector>

namespace vornale {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions arrive as a tuple with the error code first, so a refused or dropped connection is
// handled by a plain return instead of an exception.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* NEGOTIATION_CLOSED = "桥接在协商时关闭了连接";
constexpr const char* NEGOTIATION_TOO_LONG = "协商响应过长";
constexpr const char* NEGOTIATION_TIMEOUT = "协商超时";
constexpr const char* NEGOTIATION_INVALID = "协商响应非法: ";
constexpr const char* CONTROL_CONNECT_TIMEOUT = "连接直连控制口超时";
constexpr const char* CONTROL_CONNECT_FAILED = "连接直连控制口失败: ";
constexpr const char* VIDEO_CONNECT_TIMEOUT = "连接直连视频口超时";
constexpr const char* VIDEO_CONNECT_FAILED = "连接直连视频口失败: ";
constexpr const char* HEAD_READ_FAILED = "读直连回放头失败: ";

// Serves as the timer side of the races below; the wait's error code is dropped because only the
// fact that it ended matters.
awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(nothrow);
}

// Connects to host:port (a name is resolved), trying each address in turn; the last error on failure.
awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, service, nothrow);
  if (rerr) co_return fail(rerr.message());
  tcp::socket socket(ex);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, nothrow);
  if (cerr) co_return fail(cerr.message());
  boost::system::error_code ignored;
  // Requests are single short lines, which should leave at once instead of waiting to be merged. A
  // failure to set the option is ignored since the connection works without it.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// Bytes up to and including the first line break, at most limit before it; the line without its break.
struct LineRead {
  enum class Kind { LINE, CLOSED, TOO_LONG, FAILED };
  Kind kind;
  std::string text;
};

// Reads one byte at a time so that nothing after the line break is taken from the socket: the
// control socket lives on after the open reply, and later bytes belong to its next reader.
awaitable<LineRead> read_line(tcp::socket& socket, std::size_t limit) {
  std::string line;
  char c;
  for (;;) {
    auto [err, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), nothrow);
    // Keeps the partial text: ping_once accepts a reply ended by the close instead of a line
    // break, while open_exchange treats it as a failure.
    if (err == asio::error::eof) co_return LineRead{LineRead::Kind::CLOSED, std::move(line)};
    if (err || n != 1) co_return LineRead{LineRead::Kind::FAILED, err.message()};
    if (c == '\n') co_return LineRead{LineRead::Kind::LINE, std::move(line)};
    // Tested after the line break, so a line of exactly limit bytes passes. With limit 4, "abcd\n"
    // is a line and the fifth byte of "abcde" ends the read.
    if (line.size() >= limit) co_return LineRead{LineRead::Kind::TOO_LONG, {}};
    line.push_back(c);
  }
}

awaitable<bool> ping_once(std::string host, std::uint16_t port) {
  auto connecting = connect_tcp(host, port);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return false;
  // A named string, because the buffer passed to async_write only points at it and it must live
  // until the write ends.
  const std::string request = bridge_ping_line();
  auto [werr, written] = co_await asio::async_write(*socket, asio::buffer(request), nothrow);
  if (werr) co_return false;
  // A ping reply is as short as an open reply; the same bound keeps a stray peer from feeding us without end.
  auto reading = read_line(*socket, BRIDGE_REPLY_MAX);
  LineRead line = co_await std::move(reading);
  if (line.kind != LineRead::Kind::LINE && line.kind != LineRead::Kind::CLOSED) co_return false;
  // The lossy conversion changes text that is not valid UTF-8, so a difference means a malformed
  // reply and the ping fails. bridge_open_reply is more lenient and parses the converted text.
  if (utf8_lossy(line.text) != line.text) co_return false;
  co_return bridge_ping_reply_ok(line.text);
}

std::string_view trim(std::string_view s) { return trim_ascii(s); }

// The first maximal run of digits and dots holding a dot, as its list of numbers.
std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size()) {
    auto part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!part(v[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < v.size() && part(v[end])) ++end;
    const std::string_view run = v.substr(i, end - i);
    i = end;
    // A run without a dot is passed over: in "build 7 v1.2" the 7 is skipped and the result is {1,
    // 2}.
    if (run.find('.') == std::string_view::npos) continue;
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = run.find('.', start);
      std::string_view piece = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
      // Ten digits is the most a 32-bit number can have. An unusable piece is left out without
      // failing the whole version: "1..2" gives {1, 2}, and 4294967296 is dropped by the range
      // check below.
      bool good = !piece.empty() && piece.size() <= 10;
      std::uint64_t value = 0;
      for (const char c : piece) {
        if (c < '0' || c > '9') good = false;
        else value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (good && value <= 0xffffffffULL) numbers.push_back(static_cast<std::uint32_t>(value));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // May be empty, for a run of dots alone. That differs from no result: bridge_version_ok
    // refuses an empty list but accepts text with no dotted run.
    return numbers;
  }
  return std::nullopt;
}

}  // namespace

std::string BridgeSessionKind::text() const {
  switch (kind) {
    case Kind::STARTED: return "Started";
    case Kind::SHARED: return "Shared { others: " + std::to_string(others) + " }";
    case Kind::REUSED: break;
  }
  return "Reused";
}

// The short word for trace steps; the number of other clients appears only in text(), which goes
// to the log.
std::string BridgeSessionKind::trace_value() const {
  switch (kind) {
    case Kind::STARTED: return "started";
    case Kind::SHARED: return "shared";
    case Kind::REUSED: break;
  }
  return "reused";
}

// Text without a dotted number is accepted, so an unknown version does not block a bridge.
// Otherwise the numbers are compared from the left with 0.1.0: "0.1.0" and "0.2" pass, "0.0.9"
// fails, and so does "0.1", because a shorter list that matches so far orders first.
bool bridge_version_ok(std::string_view version) {
  const auto numbers = version_numbers(version);
  if (!numbers) return true;
  const std::vector<std::uint32_t> required = {0, 1, 0};
  return !std::lexicographical_compare(numbers->begin(), numbers->end(), required.begin(), required.end());
}

std::string bridge_ping_line() { return "{\"v\":1,\"op\":\"ping\"}\n"; }

// Only numbers are inserted, so nothing needs escaping. A max_size of 0 leaves the key out: 30 fps
// at 4000000 gives {"args":{"maxFps":30,"videoBitRate":4000000},"op":"open","v":1}. The final line
// break ends the request.
std::string bridge_open_line(const StreamOptions& options) {
  std::string args = "{\"maxFps\":" + std::to_string(options.max_fps);
  if (options.max_size != 0) args += ",\"maxSize\":" + std::to_string(options.max_size);
  args += ",\"videoBitRate\":" + std::to_string(options.video_bit_rate) + "}";
  return "{\"args\":" + args + ",\"op\":\"open\",\"v\":1}\n";
}

bool bridge_ping_reply_ok(std::string_view line) {
  auto parsed = parse_json_strict(trim(line));
  if (!parsed || !parsed->is_object()) return false;
  const auto ok = parsed->find("ok");
  // Only the JSON value true counts; 1 or "true" is refused.
  if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  const auto bridge = parsed->find("bridge");
  // An absent or non-string version becomes empty text, which bridge_version_ok accepts.
  const std::string version = bridge != parsed->end() && bridge->is_string() ? bridge->get<std::string>() : "";
  return bridge_version_ok(version);
}

Result<BridgeSessionKind> bridge_open_reply(std::string_view line) {
  auto parsed = parse_json_strict(trim(utf8_lossy(line)));
  if (!parsed) return fail(NEGOTIATION_INVALID + parsed.error());
  const Json& reply = *parsed;
  const bool object = reply.is_object();
  // find is only called on an object; for other JSON the end iterator stands in, and the test
  // below stops at !object before using it.
  const auto ok = object ? reply.find("ok") : reply.end();
  if (!object || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto err = object ? reply.find("err") : reply.end();
    // A refusal without a usable code is reported as ERR_PARAM. The code comes first, divided from
    // the readable text by "|", as in "ERR_PARAM|桥接拒绝会话（ERR_PARAM）".
    const std::string code = object && err != reply.end() && err->is_string() ? err->get<std::string>() : "ERR_PARAM";
    return fail(code + "|桥接拒绝会话（" + code + "）");
  }
  BridgeSessionKind kind;
  const auto session = reply.find("session");
  // A word other than the two below, or none at all, is no error: kind keeps its default value.
  const std::string word = session != reply.end() && session->is_string() ? session->get<std::string>() : "";
  if (word == "started") {
    kind.kind = BridgeSessionKind::Kind::STARTED;
  } else if (word == "shared") {
    kind.kind = BridgeSessionKind::Kind::SHARED;
    // The count is optional. If it is absent, negative, not an integer or beyond 32 bits, others
    // keeps its default and the session still counts as shared.
    const auto clients = reply.find("clients");
    if (clients != reply.end() && clients->is_number_unsigned() && clients->get<std::uint64_t>() <= 0xffffffffULL)
      kind.others = static_cast<std::uint32_t>(clients->get<std::uint64_t>());
  }
  return kind;
}

awaitable<bool> bridge_ping(std::string host, std::uint16_t control_port) {
  try {
    auto raced = (ping_once(host, control_port) || sleep_for(BRIDGE_PING_DEADLINE));
    auto r = co_await std::move(raced);
    // Index 0 means the ping finished before the deadline, and its own answer then decides; index
    // 1 is the timer, which cancels the ping.
    co_return r.index() == 0 && std::get<0>(r);
  } catch (...) {
    co_return false;
  }
}

awaitable<bool> bridge_ping_repeatedly(std::string host, std::uint16_t control_port, std::uint32_t attempts,
                                       std::chrono::milliseconds gap) {
  // Zero attempts still means one ping. There is no gap after the last one, so 3 attempts wait at
  // most twice.
  const std::uint32_t n = attempts == 0 ? 1 : attempts;
  // The gaps follow the session clock (40 of them after a bootstrap), so tests need not wait them out.
  const auto clock = SessionClock::current();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto ping = bridge_ping(host, control_port);
    if (co_await std::move(ping)) co_return true;
    if (i + 1 >= n) break;
    bool cancelled = false;
    try {
      auto pause = clock->sleep(gap);
      co_await std::move(pause);
    } catch (const boost::system::system_error&) {
      cancelled = true;  // a cancelled wait ends the pings: no answer came
    }
    if (cancelled) break;
  }
  co_return false;
}

// Alive means that a bridge of a usable version answered a ping on the control port; no session is
// opened for this.
awaitable<bool> bridge_alive(std::string host, std::uint16_t video_port, std::uint16_t control_port,
                             std::uint32_t attempts) {
  (void)video_port;
  auto pings = bridge_ping_repeatedly(host, control_port, attempts, BRIDGE_ALIVE_GAP);
  co_return co_await std::move(pings);
}

std::optional<std::string> direct_host(std::string_view device_key) {
  // The last colon splits the key, and the port after it is only checked, not returned:
  // "device:5555" gives "device", while "device:70000" and "device:" give none. The ports for the
  // bridge come from DirectRequest instead.
  const auto at = device_key.rfind(':');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view port = device_key.substr(at + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::string(device_key.substr(0, at));
}

namespace {

// Holds references across its waits, so the caller must keep the socket and the options alive
// until it ends, as connect_direct_streams does with its own locals.
awaitable<Result<BridgeSessionKind>> open_exchange(tcp::socket& control, const StreamOptions& options) {
  const std::string request = bridge_open_line(options);
  auto [werr, written] = co_await asio::async_write(control, asio::buffer(request), nothrow);
  if (werr) co_return fail(NEGOTIATION_CLOSED);
  auto reading = read_line(control, BRIDGE_REPLY_MAX);
  LineRead line = co_await std::move(reading);
  switch (line.kind) {
    case LineRead::Kind::LINE: break;
    case LineRead::Kind::TOO_LONG: co_return fail(NEGOTIATION_TOO_LONG);
    // A reply cut off before its line break is not parsed, even if the text so far would be valid
    // JSON.
    case LineRead::Kind::CLOSED:
    case LineRead::Kind::FAILED: co_return fail(NEGOTIATION_CLOSED);
  }
  co_return bridge_open_reply(line.text);
}

// An empty result means the limit passed; a failure of op itself stays inside T, so callers check
// two levels. On time-out op is cancelled, and the race completes only once both sides have ended,
// so op no longer uses the caller's socket after this returns.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, std::chrono::milliseconds limit) {
  auto raced = (std::move(op) || sleep_for(limit));
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

awaitable<Result<DirectStreams>> connect_direct_streams(std::string device_key, DirectRequest ports,
                                                        StreamOptions options, TraceSpanPtr span) {
  // Checked before connecting, so a key without a port fails with its own message and no network
  // traffic.
  const auto host = direct_host(device_key);
  if (!host) co_return fail(DIRECT_KEY_NOT_HOST_PORT + device_key);

  auto control_op = connect_tcp(*host, ports.control_port);
  auto control_wait = within(std::move(control_op), BRIDGE_CONTROL_CONNECT_LIMIT);
  auto control = co_await std::move(control_wait);
  // First the time-out, then the connection's own error: the outer optional must be tested before
  // it is dereferenced. The open and video steps below follow the same pattern.
  if (!control) co_return fail(CONTROL_CONNECT_TIMEOUT);
  if (!*control) co_return fail(CONTROL_CONNECT_FAILED + control->error());
  tcp::socket control_socket = std::move(control->value());
  set_stream_keepalive(control_socket);

  auto open_op = open_exchange(control_socket, options);
  auto open_wait = within(std::move(open_op), BRIDGE_OPEN_LIMIT);
  auto opened = co_await std::move(open_wait);
  // From here on an early return destroys the sockets opened so far, which closes them, so a
  // failed attempt leaves no connection behind.
  if (!opened) co_return fail(NEGOTIATION_TIMEOUT);
  if (!*opened) co_return opened->failure();
  const BridgeSessionKind kind = opened->value();
  // Recorded as soon as the session is accepted, so the trace shows its kind even when the video
  // connection then fails.
  stream_trace_step(span, "direct_open", {{"session", kind.trace_value()}});
  std::cerr << "[stream:" + device_key + "] 直连协商 = " + kind.text() + "\n" << std::flush;

  // The video port is connected only after the bridge has accepted the session, so a refusal is
  // reported with its code and not as a video failure.
  auto video_op = connect_tcp(*host, ports.video_port);
  auto video_wait = within(std::move(video_op), BRIDGE_VIDEO_CONNECT_LIMIT);
  auto video = co_await std::move(video_wait);
  if (!video) co_return fail(VIDEO_CONNECT_TIMEOUT);
  if (!*video) co_return fail(VIDEO_CONNECT_FAILED + video->error());
  tcp::socket video_socket = std::move(video->value());
  set_stream_keepalive(video_socket);

  // Bounded as the adb modes' head reads are: a bridge that accepts and then says nothing must not leave the
  // attempt connecting for ever.
  std::string head(BRIDGE_HEAD_READ, '\0');
  const auto read = co_await read_exact(video_socket, asio::buffer(head), STREAM_HEAD_LIMIT);
  if (read.ec) co_return fail(HEAD_READ_FAILED + read_error_text(read.ec));
  // The first byte is not part of the name, and the rest is padded with zero bytes that the loop
  // strips from the end: "\0abc\0\0" gives "abc". The head must therefore be at least one byte
  // long, or substr throws.
  std::string name = utf8_lossy(std::string_view(head).substr(1));
  while (!name.empty() && name.back() == '\0') name.pop_back();
  stream_trace_step(span, "direct_video_open");
  // Moving the sockets out hands them to the caller, who from then on decides when they close.
  co_return DirectStreams{std::move(control_socket), std::move(video_socket), std::move(name), kind};
}

}  // namespace vornale
