/*
 * Runs the two directions of a session's control socket as separate coroutines. The writer takes
 * requests from a queue, encodes them and sends them until the queue ends or a write fails. The
 * reader feeds what arrives to a message parser and broadcasts the resulting texts until the peer
 * closes or a read fails.
 */
#include "stream/session/control_io.hpp"

#include "stream/session/control_msg.hpp"
#include "stream/session/device_msg.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> write_control_messages(std::shared_ptr<ControlQueue> queue,
                                             std::shared_ptr<AsyncMutex> receiver_lock,
                                             std::shared_ptr<asio::ip::tcp::socket> socket,
                                             std::shared_ptr<std::atomic<std::uint64_t>> clipboard_seq, bool shared) {
  // Held for the writer's whole life, so writers sharing this lock take turns on the queue.
  AsyncMutex::Guard guard = co_await receiver_lock->lock();
  std::vector<std::uint8_t> buf(CONTROL_MSG_MAX_SIZE);  // reused for every request
  bool writing = true;
  while (writing) {
    std::optional<ControlRequest> request = co_await queue->recv();
    if (!request) break;
    const EncodedMessages m = encode_control_request(*request, shared, *clipboard_seq, buf);
    std::size_t begin = 0;
    // m.end holds running offsets into buf: ends of 14 and 30 send bytes 0 to 13, then 14 to 29.
    // After a failed write the rest of the request is dropped.
    for (std::size_t i = 0; i < m.count && writing; ++i) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(buf.data() + begin, m.end[i] - begin), use_nothrow);
      writing = !ec && n > 0;
      begin = m.end[i];
    }
  }
  guard.release();
  boost::system::error_code ignored;
  // Only the sending half is shut down, so the reader can still receive from the same socket.
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_device_messages(std::shared_ptr<asio::ip::tcp::socket> socket,
                                           std::shared_ptr<TextBroadcast> text) {
  // Lives across reads because a message may be split between two chunks.
  DeviceMsgBuffer buffer;
  std::uint8_t chunk[DEVICE_MSG_READ_CHUNK];
  std::vector<std::string> texts, errors;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec || n == 0) co_return;
    texts.clear();
    errors.clear();
    buffer.feed(std::span<const std::uint8_t>(chunk, n), texts, errors);
    // A parse error is logged and reading goes on.
    for (auto& e : errors) std::fprintf(stderr, "[stream] 设备消息解析失败: %s\n", e.c_str());
    for (auto& t : texts) text->send(std::move(t));
  }
}

}  // namespace vornale
