#pragma once
// The adb tunnels of a per-session screen server: the scid that names the server's socket, opening a reverse
// or forward tunnel (recording it on the session for later removal) and removing one.
#include "stream/session/device_session.hpp"
#include "stream/trace/trace.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

// Every adb tunnel command gets this deadline: a wedged adb server must not hold a session start.
inline constexpr std::chrono::seconds ADB_TUNNEL_LIMIT{10};

// "scrcpy_" + the scid as 8 lower-case hex digits
std::string scid_socket_name(std::uint32_t scid);

// A fresh 31-bit scid from the clock and a stack address.
std::uint32_t draw_scid();

// A forward's port as adb prints it: optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> parse_forward_port(std::string_view text);

struct OpenedTunnel {
  std::uint32_t scid = 0;
  TunnelMode mode;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // REVERSE: on 127.0.0.1
  std::uint16_t port = 0;  // FORWARD: the local forwarded port; DIRECT: the bridge's video port
};

// What the attempt hands to each step.
struct TunnelContext {
  std::filesystem::path adb;
  std::string device_key;
  TraceSpanPtr span;
};

// Opens one adb tunnel (FORWARD or REVERSE) after removing a tunnel still recorded on the session, and records
// the new one. DIRECT is the bridge's and is not handled here.
boost::asio::awaitable<Result<OpenedTunnel>> open_adb_tunnel(const TunnelContext& ctx, DeviceSessionPtr session,
                                                             std::uint32_t scid, TunnelMode mode);

// Removes one adb tunnel; outcome ignored.
boost::asio::awaitable<void> remove_tunnel(std::filesystem::path adb, std::string device_key, TunnelRecord record);

// Takes the session's tunnel record (leaving none).
std::optional<TunnelRecord> take_tunnel_record(DeviceSession& session);

}  // namespace vornale
