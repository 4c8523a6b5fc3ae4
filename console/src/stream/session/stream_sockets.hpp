#pragma once
// Turning an opened adb tunnel into the connected streams of one session: start the session's own screen
// server, connect to it (forward) or accept its connections (reverse), and read the device name at the head of
// the video stream. The next bytes on the video stream (the codec id) belong to the video reader.
#include "stream/session/scrcpy_server.hpp"
#include "stream/session/tunnel.hpp"
#include "support/task_group.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

inline constexpr int FORWARD_VIDEO_TRIES = 100;
inline constexpr std::chrono::milliseconds FORWARD_RETRY_GAP{100};
inline constexpr std::chrono::seconds REVERSE_ACCEPT_LIMIT{15};
// How often a reverse accept looks whether the server's adb client has ended meanwhile.
inline constexpr std::chrono::milliseconds SERVER_EXIT_POLL{50};
// The head reads (forward's dummy byte, the 64-byte device name) have no limit of their own in the protocol;
// a server that accepts and then says nothing must still not leave the attempt connecting for ever.
inline constexpr std::chrono::seconds STREAM_HEAD_LIMIT{10};
inline constexpr std::size_t DEVICE_NAME_FIELD = 64;

struct ConnectedStreams {
  std::shared_ptr<boost::asio::ip::tcp::socket> video;
  std::shared_ptr<boost::asio::ip::tcp::socket> audio;    // adb modes with audio only
  std::shared_ptr<boost::asio::ip::tcp::socket> control;  // TCP_NODELAY; read by one task, written by another
  std::string device_name;
  std::optional<ServerProcess> server;  // adb modes: killed when dropped
  // Direct mode: the bridge relays a screen server that sends frames even for a still screen, so silence means
  // a bridge or box that hangs with its TCP stack still answering (which keepalive cannot see).
  std::optional<std::chrono::steady_clock::duration> video_idle_limit;
};

// The device name in a NUL-padded field: the bytes before the first NUL (all when none), as lossy UTF-8.
std::string device_name_from_field(std::string_view field);

// One per started server: copies its standard error lines to our standard error ("[stream:<key> server] "),
// drains its standard output. Runs until the pipes end (the server process ended or was killed).
boost::asio::awaitable<void> server_output_reader(std::string device_key, UniqueFd err, UniqueFd out);

// FORWARD or REVERSE. The server's output reader runs in `tasks` (the attempt's group). The tunnel record is
// removed once the streams are connected, and on a start or name failure.
boost::asio::awaitable<Result<ConnectedStreams>> connect_stream_sockets(const TunnelContext& ctx, OpenedTunnel tunnel,
                                                                        DeviceSessionPtr session,
                                                                        std::string device_jar,
                                                                        StreamOptions options, TaskGroup& tasks);

}  // namespace vornale
