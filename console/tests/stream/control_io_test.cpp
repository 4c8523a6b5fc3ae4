/*
 * Runs the control writer and the device reader over a real loopback connection: one turns queued
 * requests into bytes, the other turns device bytes into JSON texts on a broadcast. Both tests
 * supply the whole input and end it before io.run(), so run() returns by itself and one thread is
 * enough. The results are then read from the other end.
 */
#include "stream/control_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vornale {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected loopback pair on its own io_context.
struct SocketPair {
  asio::io_context io;
  std::shared_ptr<tcp::socket> console = std::make_shared<tcp::socket>(io);
  tcp::socket device{io};
  SocketPair() {
    // Port 0 lets the system pick a free port. The blocking connect can finish before accept
    // because the listening socket queues the connection.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    console->connect(acceptor.local_endpoint());
    acceptor.accept(device);
  }
};

TEST(ControlIo, WriterDrainsTheQueueInOrderAndSkipsSharedOnlyRequests) {
  SocketPair p;
  auto queue = std::make_shared<ControlQueue>(128);
  auto lock = std::make_shared<AsyncMutex>();
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(1);
  ControlRequest clip = ControlRequest::simple(ControlKind::SET_CLIPBOARD);
  clip.text = "x";
  ASSERT_EQ(queue->try_send(ControlRequest::stream_options(1280, 60, 8000000)), SendResult::QUEUED);  // stock: dropped
  ASSERT_EQ(queue->try_send(ControlRequest::simple(ControlKind::RESET_VIDEO)), SendResult::QUEUED);
  ASSERT_EQ(queue->try_send(clip), SendResult::QUEUED);
  // Closed before the writer starts: what is queued still goes out, then the writer ends instead
  // of waiting.
  queue->close();
  auto done = asio::co_spawn(p.io, write_control_messages(queue, lock, p.console, seq, false), asio::use_future);
  p.io.run();
  done.get();
  // RESET_VIDEO is one byte. The clipboard message is type, 8-byte sequence, paste flag, 4-byte
  // length and text: 1 + 8 + 1 + 4 + 1 = 15.
  std::vector<std::uint8_t> got(1 + 15);
  asio::read(p.device, asio::buffer(got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x11, 0x09, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'x'}));
  boost::system::error_code ec;
  std::uint8_t extra;
  asio::read(p.device, asio::buffer(&extra, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the writer shut its sending side
  EXPECT_FALSE(lock->is_locked());
}

TEST(ControlIo, ReaderPutsClipboardTextsOnTheBroadcast) {
  SocketPair p;
  auto text = TextBroadcast::create(64);
  auto rx = text->subscribe();
  // Two messages: type 1 with an 8-byte sequence, which broadcasts nothing, then type 0 with
  // length 2 and "ok".
  const std::vector<std::uint8_t> bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 'o', 'k'};
  asio::write(p.device, asio::buffer(bytes));
  p.device.shutdown(tcp::socket::shutdown_send);
  auto done = asio::co_spawn(p.io, read_device_messages(p.console, text), asio::use_future);
  p.io.run();
  done.get();
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, TextBroadcast::Status::ITEM);
  EXPECT_EQ(*r.item, R"({"text":"ok","type":"clipboard"})");
  EXPECT_EQ(rx.try_recv().status, TextBroadcast::Status::EMPTY);
}

}  // namespace
}  // namespace vornale
