/*
 * Brings one session's screen server up and hands back its connected sockets.
 * connect_stream_sockets spawns the server, leaves its output pipes to a background reader, then
 * gets video, audio (if wanted) and control strictly in that order, because a connection's role is
 * known only by its place in the sequence. Forward mode connects out and retries until the server
 * greets; reverse mode accepts, giving up at a limit or when the server ends. Both then read the
 * device name from the video socket.
 */
#include "stream/session/stream_sockets.hpp"

#include "stream/session/socket_io.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
// Completes with the error code as a tuple element instead of throwing, so the coroutines below
// can branch on it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view REVERSE_NO_LISTENER = "reverse 隧道缺少监听套接字";
constexpr std::string_view NAME_FAILED = "读设备名失败: ";

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

const tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

struct AcceptOutcome {
  boost::system::error_code ec;
  std::shared_ptr<tcp::socket> socket;
};

asio::awaitable<AcceptOutcome> accept_once(tcp::acceptor& listener) {
  auto [ec, s] = co_await listener.async_accept(use_nothrow);
  co_return AcceptOutcome{ec, ec ? nullptr : std::make_shared<tcp::socket>(std::move(s))};
}

// Ends once the server's adb client has: a server that ended (or never ran: adb lost the device under it)
// connects nothing more, and waiting out the accept limit would only hold back the other tunnel mode.
asio::awaitable<void> server_ended(ServerProcess& server) {
  while (!server.exited()) co_await pause(SERVER_EXIT_POLL);
}

// One accept within the limit, while the server runs; the error text follows the role's wording.
asio::awaitable<Result<std::shared_ptr<tcp::socket>>> accept_role(tcp::acceptor& listener, const char* role,
                                                                  ServerProcess& server) {
  // The index of the result tells which finished first: 0 the accept, 1 the 15 s limit, 2 the
  // server's end; the others are cancelled.
  auto race = accept_once(listener) || pause(REVERSE_ACCEPT_LIMIT) || server_ended(server);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return fail(std::string("等待设备反连 ") + role + " socket 超时（15s）");
  if (r.index() == 2) {
    // A server that connected and then ended at once still left its connection queued: taken as usual, its
    // stream then ends where the head is read.
    boost::system::error_code ec;
    // Without this the accept below would block the thread when no connection is queued; now it
    // fails at once and the error text follows.
    listener.non_blocking(true, ec);
    tcp::socket queued(listener.get_executor());
    if (!ec) listener.accept(queued, ec);
    if (!ec) co_return std::make_shared<tcp::socket>(std::move(queued));
    co_return fail(std::string("server 已退出，设备未反连 ") + role + " socket");
  }
  auto a = std::get<0>(std::move(r));
  if (a.ec) co_return fail(std::string("接受 ") + role + " 反连失败: " + a.ec.message());
  co_return a.socket;
}

asio::awaitable<void> copy_lines(asio::posix::stream_descriptor& pipe, std::string prefix) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_nothrow);
    if (n > 0) {
      // A line that straddles two pieces is written as two lines.
      const std::string text = utf8_lossy(std::string_view(buf, n));
      std::size_t begin = 0;
      // With the text a, newline, b (size 3) begin goes 0, 2, 4 and the loop ends. A final newline
      // leaves begin equal to the size, which gives one empty line that the blank test drops.
      while (begin <= text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool blank = line.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
        if (!blank) std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
        begin = end + 1;
      }
    }
    if (ec) co_return;
  }
}

// The bytes are not used but must be read: a full pipe would block the server in its next write to
// standard output.
asio::awaitable<void> discard(asio::posix::stream_descriptor& pipe) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_nothrow);
    (void)n;
    if (ec) co_return;
  }
}

std::string hex_list(const std::uint8_t* bytes, std::size_t n) {
  std::string out = "[";
  char hex[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i > 0) out += ", ";
    out += hex;
  }
  return out + "]";
}

// Forward: the server accepts the video connection first and greets it with one dummy byte; until the server
// listens, adb accepts locally and closes at once.
asio::awaitable<Result<std::shared_ptr<tcp::socket>>> connect_forward_video(const TunnelContext& ctx,
                                                                           const OpenedTunnel& tunnel,
                                                                           ServerProcess& server) {
  auto ex = co_await asio::this_coro::executor;
  int tries = 0;
  // Connects that fail at once give the server about 10 s to start (100 tries, 100 ms apart). A
  // try that hangs may itself take 10 s to connect and 10 s to read, so the total can be much
  // longer.
  while (tries < FORWARD_VIDEO_TRIES) {
    if (server.exited()) break;
    ++tries;
    auto socket = std::make_shared<tcp::socket>(ex);
    const auto ec = co_await connect_within(*socket, loopback(tunnel.port), STREAM_HEAD_LIMIT, false);
    if (ec) {
      co_await pause(FORWARD_RETRY_GAP);
      continue;
    }
    std::uint8_t dummy = 0;
    // A successful connect shows only that adb accepted; this byte is the proof that the server
    // did. It must also be taken off the stream, or the device name would be read one byte out of
    // place.
    const auto read = co_await read_exact(*socket, asio::buffer(&dummy, 1), STREAM_HEAD_LIMIT);
    if (read.ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
      co_await pause(FORWARD_RETRY_GAP);
      continue;
    }
    stream_trace_step(ctx.span, "connect_video", {{"tries", std::to_string(tries)}});
    co_return socket;
  }
  co_return fail("video socket 未就绪（" + tunnel.mode.text() + " 隧道，" + scid_socket_name(tunnel.scid) + "）");
}

// One try is enough because the video connection has already shown that the server listens. No
// greeting byte is read here, as only the first connection gets one.
asio::awaitable<Result<std::shared_ptr<tcp::socket>>> connect_forward_other(const OpenedTunnel& tunnel,
                                                                           const char* role) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  const auto ec = co_await connect_within(*socket, loopback(tunnel.port), STREAM_HEAD_LIMIT, false);
  if (ec) co_return fail(std::string("连接 ") + role + " socket 失败: " + ec.message());
  co_return socket;
}

// Detached: it owns its arguments and ends on its own (adb's own deadline bounds it).
asio::awaitable<void> tunnel_removal_task(std::filesystem::path adb, std::string device_key, TunnelRecord record,
                                          TraceSpanPtr span) {
  auto removal = remove_tunnel(std::move(adb), std::move(device_key), std::move(record));
  co_await std::move(removal);
  stream_trace_step(span, "tunnel_remove");
}

asio::awaitable<void> drop_tunnel(const TunnelContext& ctx, DeviceSession& session) {
  if (auto rec = take_tunnel_record(session)) co_await remove_tunnel(ctx.adb, ctx.device_key, *rec);
}

}  // namespace

std::string device_name_from_field(std::string_view field) {
  const auto nul = field.find('\0');
  // With no NUL, find gives npos and substr takes the whole field; a field of nothing but NULs
  // gives an empty name.
  return utf8_lossy(field.substr(0, nul));
}

asio::awaitable<void> server_output_reader(std::string device_key, UniqueFd err, UniqueFd out) {
  auto ex = co_await asio::this_coro::executor;
  // release hands the descriptor over to the stream object, which closes it. The two readers below
  // hold references to these locals, so both must finish within this coroutine.
  asio::posix::stream_descriptor err_pipe(ex, err.release());
  asio::posix::stream_descriptor out_pipe(ex, out.release());
  using asio::experimental::awaitable_operators::operator&&;
  auto both = copy_lines(err_pipe, "[stream:" + device_key + " server] ") && discard(out_pipe);
  co_await std::move(both);
}

asio::awaitable<Result<ConnectedStreams>> connect_stream_sockets(const TunnelContext& ctx, OpenedTunnel tunnel,
                                                                 DeviceSessionPtr session, std::string device_jar,
                                                                 StreamOptions options, TaskGroup& tasks) {
  const bool forward = tunnel.mode.kind == TunnelMode::Kind::FORWARD;
  // Checked before the start, so that no server is launched with nothing to connect back to.
  if (!forward && !tunnel.listener) co_return fail(std::string(REVERSE_NO_LISTENER));
  ConnectedStreams streams;

  SpawnRequest request{ctx.adb, ctx.device_key, device_jar, tunnel.scid,
                       ServerOptions{options.max_size, options.max_fps, options.video_bit_rate,
                                     options.audio_bit_rate, options.audio},
                       forward, ctx.span};
  auto spawned = spawn_server(request);
  if (!spawned) {
    co_await drop_tunnel(ctx, *session);
    co_return spawned.failure();
  }
  // From here the server belongs to streams: an early return drops it and so ends the process,
  // without a kill on each error path.
  streams.server.emplace(std::move(*spawned));
  // Started before any connecting, so that what the server prints while coming up is seen and full
  // pipes cannot stall it.
  tasks.spawn(server_output_reader(ctx.device_key, streams.server->take_stderr(), streams.server->take_stdout()));

  if (forward) {
    auto video = co_await connect_forward_video(ctx, tunnel, *streams.server);
    if (!video) co_return video.failure();
    streams.video = *video;
    if (options.audio) {
      auto audio = co_await connect_forward_other(tunnel, "audio");
      if (!audio) co_return audio.failure();
      streams.audio = *audio;
      stream_trace_step(ctx.span, "connect_audio");
    }
    auto control = co_await connect_forward_other(tunnel, "control");
    if (!control) co_return control.failure();
    streams.control = *control;
    stream_trace_step(ctx.span, "connect_control");
  } else {
    // Roles go by order of arrival, so the audio accept must be skipped when audio is off, or the
    // control connection would be taken for audio.
    auto video = co_await accept_role(*tunnel.listener, "video", *streams.server);
    if (!video) co_return video.failure();
    streams.video = *video;
    boost::system::error_code ec;
    const auto peer = streams.video->remote_endpoint(ec);
    std::fprintf(stderr, "[stream:%s] reverse: video 反连 peer=%s\n", ctx.device_key.c_str(),
                 ec ? "?" : (peer.address().to_string() + ":" + std::to_string(peer.port())).c_str());
    stream_trace_step(ctx.span, "accept_video");
    if (options.audio) {
      auto audio = co_await accept_role(*tunnel.listener, "audio", *streams.server);
      if (!audio) co_return audio.failure();
      streams.audio = *audio;
      stream_trace_step(ctx.span, "accept_audio");
    }
    auto control = co_await accept_role(*tunnel.listener, "control", *streams.server);
    if (!control) co_return control.failure();
    streams.control = *control;
    stream_trace_step(ctx.span, "accept_control");
    tunnel.listener->close(ec);
  }

  boost::system::error_code ignored;
  // Set here for both modes, as the forward connects passed false for it; small control messages
  // then go out without waiting to be merged.
  streams.control->set_option(tcp::no_delay(true), ignored);

  std::uint8_t field[DEVICE_NAME_FIELD];
  // A tunnel that connected and then died shows up here. Exactly 64 bytes are taken, which leaves
  // the codec id next in the stream.
  const auto name = co_await read_exact(*streams.video, asio::buffer(field), STREAM_HEAD_LIMIT);
  if (name.ec) {
    const std::string e = read_error_text(name.ec);
    std::fprintf(stderr, "[stream:%s] %s 隧道握手失败: %s（已收到前 %zu 字节: %s）\n", ctx.device_key.c_str(),
                 tunnel.mode.text().c_str(), e.c_str(), name.got, hex_list(field, std::min<std::size_t>(name.got, 16)).c_str());
    streams.server->kill();
    co_await drop_tunnel(ctx, *session);
    co_return fail(std::string(NAME_FAILED) + e);
  }
  streams.device_name = device_name_from_field(std::string_view(reinterpret_cast<const char*>(field), sizeof field));
  stream_trace_step(ctx.span, "read_device_name", {{"name", streams.device_name}});

  // The connections stand on their own now; the tunnel is no longer needed. Its removal is one more adb run
  // (hundreds of milliseconds with many sessions starting at once), so the video does not wait for it.
  if (auto rec = take_tunnel_record(*session)) {
    // Runs on the global runtime and not in tasks, so the end of the attempt's group does not cut
    // the removal short. It gets its own path and key, since ctx may be gone before it finishes.
    Runtime::global().spawn(tunnel_removal_task(ctx.adb, ctx.device_key, std::move(*rec), ctx.span));
  }
  co_return streams;
}

}  // namespace vornale
