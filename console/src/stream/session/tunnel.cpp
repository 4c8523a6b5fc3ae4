/*
 * Opens and removes the adb tunnel that links this host to a server socket on the device. The
 * socket's name is built from the scid, so opening and removing a reverse tunnel must use the same
 * one. An opened tunnel leaves a record on the session, and the next opening or the session's
 * close takes that record to remove it. Forward mode gets a local port from adb, while reverse
 * mode first listens on a port of its own and then tells adb about it.
 */
#include "stream/session/tunnel.hpp"

#include "stream/adb/adb_parser.hpp"
#include "stream/adb/adb_socket.hpp"
#include "support/child_process.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view FORWARD_FAILED = "adb forward 失败: ";
constexpr std::string_view FORWARD_NO_PORT = "adb forward 输出无法解析端口: ";
constexpr std::string_view REVERSE_FAILED = "adb reverse 失败: ";
constexpr std::string_view REVERSE_BIND_FAILED = "reverse 监听绑定失败: ";

std::string trimmed_lossy(const std::string& bytes) { return std::string(trim_ascii(utf8_lossy(bytes))); }
}  // namespace

// The buffer holds eight digits and the terminator. Zero padding keeps the length fixed: 0x1a2b
// gives scrcpy_00001a2b.
std::string scid_socket_name(std::uint32_t scid) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", scid);
  return std::string("scrcpy_") + hex;
}

// Mixes the nanoseconds with the seconds shifted up by 20 bits, then with a stack address rotated
// left by 17. The final mask clears the top bit. A clock before 1970 contributes 0, leaving the
// address alone.
std::uint32_t draw_scid() {
  std::uint32_t t = 0;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() >= 0) {
    const auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const auto n = static_cast<std::uint64_t>((since - std::chrono::seconds(s)).count() %
                                              1000000000);  // nanoseconds within the second
    t = static_cast<std::uint32_t>(n ^ (s << 20));
  }
  int here = 0;
  const auto addr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
  const std::uint64_t rotated = (addr >> 47) | (addr << (64 - 47));
  return (t ^ static_cast<std::uint32_t>(rotated)) & 0x7fffffffu;
}

// Checks the range before narrowing: 65535 passes, while 65536 gives no port instead of wrapping
// to 0.
std::optional<std::uint16_t> parse_forward_port(std::string_view text) {
  const auto v = parse_unsigned_decimal(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<TunnelRecord> take_tunnel_record(DeviceSession& session) {
  auto rec = session.tunnel_record.lock_anyway();
  std::optional<TunnelRecord> out = std::move(*rec);
  // Moving from an optional leaves it engaged, so without the reset a second caller would find a
  // record again. Both steps happen under one lock, which gives the record to a single caller.
  rec->reset();
  return out;
}

// A reverse tunnel is named by its device socket, a forward one by its local port, so the record
// carries whichever is needed.
asio::awaitable<void> remove_tunnel(std::filesystem::path adb, std::string device_key, TunnelRecord record) {
  std::vector<std::string> args{"-s", device_key};
  if (record.kind == TunnelRecord::Kind::REVERSE) {
    args.insert(args.end(), {"reverse", "--remove", "localabstract:" + scid_socket_name(record.scid)});
  } else {
    args.insert(args.end(), {"forward", "--remove", "tcp:" + std::to_string(record.local_port)});
  }
  std::string label = "adb tunnel remove";  // named: no owning temporaries in a co_await expression
  auto ignored = co_await run_adb_async(std::move(adb), std::move(args), ADB_TUNNEL_LIMIT, std::move(label));
  (void)ignored;
}

asio::awaitable<Result<OpenedTunnel>> open_adb_tunnel(const TunnelContext& ctx, DeviceSessionPtr session,
                                                      std::uint32_t scid, TunnelMode mode) {
  // Comes before the new tunnel because the session holds only one record; overwriting it would
  // lose the means to remove the old tunnel.
  if (auto stale = take_tunnel_record(*session)) {
    co_await remove_tunnel(ctx.adb, ctx.device_key, *stale);
    stream_trace_step(ctx.span, "tunnel_remove_stale");
  }
  const std::string remote = "localabstract:" + scid_socket_name(scid);
  OpenedTunnel opened;
  opened.scid = scid;
  opened.mode = mode;

  if (mode.kind == TunnelMode::Kind::FORWARD) {
    // Port 0 lets adb pick a free local port, which it prints and which is parsed below.
    std::vector<std::string> args{"-s", ctx.device_key, "forward", "tcp:0", remote};
    std::string label = "adb forward";
    auto r = co_await run_adb_async(ctx.adb, std::move(args), ADB_TUNNEL_LIMIT, std::move(label));
    if (!r.ok()) co_return fail(std::string(FORWARD_FAILED) + r.error().message);
    stream_trace_step(ctx.span, "adb_forward");
    const std::string out = trimmed_lossy(r.output().out);
    // The check above covers a command that gave no output object; this one covers a command that
    // ran and reported failure, so its own text goes into the message.
    if (!r.output().success()) co_return fail(std::string(FORWARD_FAILED) + trimmed_lossy(r.output().err) + out);
    const auto port = parse_forward_port(out);
    if (!port) co_return fail(std::string(FORWARD_NO_PORT) + out);
    *session->tunnel_record.lock_anyway() = TunnelRecord::forward(*port);
    opened.port = *port;
    co_return opened;
  }

  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // Port 0 lets the system choose. The socket must be listening before adb is called, because the
  // command needs the real port and the device may connect as soon as the tunnel exists.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->open(local.protocol(), ec);
  if (!ec) listener->bind(local, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(std::string(REVERSE_BIND_FAILED) + ec.message());
  const auto bound = listener->local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  std::vector<std::string> args{"-s", ctx.device_key, "reverse", remote, "tcp:" + std::to_string(bound.port())};
  std::string label = "adb reverse";
  auto r = co_await run_adb_async(ctx.adb, std::move(args), ADB_TUNNEL_LIMIT, std::move(label));
  if (!r.ok()) co_return fail(std::string(REVERSE_FAILED) + r.error().message);
  stream_trace_step(ctx.span, "adb_reverse");
  if (!r.output().success()) {
    co_return fail(std::string(REVERSE_FAILED) + trimmed_lossy(r.output().err) + trimmed_lossy(r.output().out));
  }
  *session->tunnel_record.lock_anyway() = TunnelRecord::reverse(scid);
  // Ownership passes to the caller only on success; on the earlier error returns the last
  // reference goes away and the socket closes.
  opened.listener = std::move(listener);
  co_return opened;
}

}  // namespace vornale
