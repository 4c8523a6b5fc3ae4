#pragma once
// The console's side of the device bridge's control port (JSON lines: ping and open) and the direct-mode
// connection to both bridge ports: control first (the open exchange), then video with its 69-byte head.
#include "stream/session/device_session.hpp"
#include "stream/trace/trace.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* BRIDGE_REQUIRED_VERSION = "0.1.0";
inline constexpr std::chrono::milliseconds BRIDGE_PING_DEADLINE{800};
inline constexpr std::chrono::milliseconds BRIDGE_ALIVE_GAP{150};
inline constexpr std::chrono::seconds BRIDGE_CONTROL_CONNECT_LIMIT{6};
inline constexpr std::chrono::seconds BRIDGE_OPEN_LIMIT{6};
inline constexpr std::chrono::seconds BRIDGE_VIDEO_CONNECT_LIMIT{22};
// A direct video stream that delivers nothing for this long is given up (the session reconnects).
inline constexpr std::chrono::seconds DIRECT_VIDEO_IDLE_LIMIT{20};
// A reply line may hold this many bytes before its line break.
inline constexpr std::size_t BRIDGE_REPLY_MAX = 4096;
// The part of the bridge's video head this side reads: the dummy byte and the 64-byte name field.
inline constexpr std::size_t BRIDGE_HEAD_READ = 65;

// The bridge's answer to an open: a new server, the idle running one, or one shared with others watching.
struct BridgeSessionKind {
  enum class Kind { STARTED, REUSED, SHARED };
  Kind kind = Kind::REUSED;
  std::uint32_t others = 0;  // SHARED only
  std::string text() const;         // "Started", "Reused", "Shared { others: 2 }"
  std::string trace_value() const;  // "started", "reused", "shared"
  bool operator==(const BridgeSessionKind&) const = default;
};

// Whether a bridge version text is 0.1.0 or later (a text without a dotted number passes).
bool bridge_version_ok(std::string_view version);

// {"v":1,"op":"ping"} and a line break.
std::string bridge_ping_line();
// {"args":{"maxFps":…,"maxSize":…,"videoBitRate":…},"op":"open","v":1} and a line break; no maxSize when it is 0.
std::string bridge_open_line(const StreamOptions& options);

// A ping reply line: a JSON object with ok true and a usable bridge version.
bool bridge_ping_reply_ok(std::string_view line);
// An open reply line (without its line break): the session kind, or "协商响应非法: …" or
// "<err>|桥接拒绝会话（<err>）".
Result<BridgeSessionKind> bridge_open_reply(std::string_view line);

// One ping of host:control within 800 ms; false for anything but a live bridge of a usable version.
boost::asio::awaitable<bool> bridge_ping(std::string host, std::uint16_t control_port);
// Up to attempts pings (at least one), gap apart; true at the first good answer.
boost::asio::awaitable<bool> bridge_ping_repeatedly(std::string host, std::uint16_t control_port, std::uint32_t attempts,
                                                    std::chrono::milliseconds gap);
// bridge_ping_repeatedly 150 ms apart (only the control port answers pings).
boost::asio::awaitable<bool> bridge_alive(std::string host, std::uint16_t video_port, std::uint16_t control_port,
                                          std::uint32_t attempts);

// The streams of a direct-mode session, connected and negotiated. The video socket's next bytes are the
// codec id; the control socket carries screen-server control messages from here on.
struct DirectStreams {
  boost::asio::ip::tcp::socket control;
  boost::asio::ip::tcp::socket video;
  std::string device_name;
  BridgeSessionKind session;
};

// "host" of a device key "host:port" (the port part must be a 16-bit number); otherwise direct mode fails
// with this text and the key.
inline constexpr const char* DIRECT_KEY_NOT_HOST_PORT = "直连模式要求 host:port 形式的设备键，实际为 ";
std::optional<std::string> direct_host(std::string_view device_key);

// Connects the control port (6 s), opens a session with the stream options (one 6 s deadline for the request
// and its reply line), connects the video port (22 s) and reads the first 65 bytes of its head.
// Trace steps direct_open (session) and direct_video_open.
boost::asio::awaitable<Result<DirectStreams>> connect_direct_streams(std::string device_key, DirectRequest ports,
                                                                      StreamOptions options, TraceSpanPtr span);

}  // namespace vornale
