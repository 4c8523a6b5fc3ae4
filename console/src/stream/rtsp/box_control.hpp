#pragma once
// A controlling RTSP viewer's line to the box's UDP control service: one connected UDP socket that only sends,
// and the ops ("touch", "move", "up", "tap", "swipe", "key", "text") turned into datagrams.
#include "support/async_mutex.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::uint16_t BOX_CANVAS_WIDTH = 798;
inline constexpr std::uint16_t BOX_CANVAS_HEIGHT = 480;

// Shared by its connection, the box control directory and connections fanning ops out to it. Every field below
// `lock` is only touched by its holder; an op holds it from its first datagram to its last, waits included.
struct BoxControlChannel {
  explicit BoxControlChannel(boost::asio::ip::udp::socket s, boost::asio::ip::udp::endpoint box)
      : box_address(box), socket(std::move(s)) {}

  AsyncMutex lock;
  boost::asio::ip::udp::endpoint box_address;
  boost::asio::ip::udp::socket socket;
  std::uint16_t canvas_width = BOX_CANVAS_WIDTH;
  std::uint16_t canvas_height = BOX_CANVAS_HEIGHT;
};

// Resolves "host:port", binds a UDP socket to 0.0.0.0:0 and connects it there; sends nothing.
boost::asio::awaitable<Result<std::shared_ptr<BoxControlChannel>>> open_box_control(std::string host,
                                                                                     std::uint16_t port);

// One datagram on the connected socket; waits while the socket is not writable. "发送失败: {}" on failure.
boost::asio::awaitable<Result<void>> send_box_packet(BoxControlChannel& channel, std::span<const std::uint8_t> bytes);

// Runs one op on a channel its caller has locked; the first failed send ends the op.
boost::asio::awaitable<Result<void>> run_box_op(BoxControlChannel& channel, std::string_view op, const Json& msg);

}  // namespace vornale
