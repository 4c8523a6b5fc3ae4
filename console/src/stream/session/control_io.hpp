#pragma once
// The two tasks on a connection's control socket: the writer drains the session's control queue into
// screen-server control messages, the reader turns device messages into JSON texts for the viewers.
#include "stream/session/device_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vornale {

// Takes the control receiver (waiting for the previous connection's writer to let go), writes each request
// as its messages, and ends when the queue is closed or a write fails; then shuts the sending direction.
boost::asio::awaitable<void> write_control_messages(std::shared_ptr<ControlQueue> queue,
                                                    std::shared_ptr<AsyncMutex> receiver_lock,
                                                    std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> clipboard_seq,
                                                    bool shared);

// Reads until the stream ends; malformed input costs the buffered bytes and one standard-error line.
boost::asio::awaitable<void> read_device_messages(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                  std::shared_ptr<TextBroadcast> text);

}  // namespace vornale
