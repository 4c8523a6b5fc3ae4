#include "stream/session/control_io.hpp"

#include "support/task_group.hpp"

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
  queue->close();
  auto done = asio::co_spawn(p.io, write_control_messages(queue, lock, p.console, seq, false), asio::use_future);
  p.io.run();
  done.get();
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

// After a reconnect the new connection's writer gets the next request: the old one was stopped with its
// connection's tasks, not left waiting on the queue.
// Runs the io_context for a while even when it ran out of work before (parked waiters are not work).
void run(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

TEST(ControlIo, StoppedConnectionsWriterLeavesTheQueueToTheNextOne) {
  SocketPair old_conn;
  auto queue = std::make_shared<ControlQueue>(128);
  auto lock = std::make_shared<AsyncMutex>();
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(1);
  asio::io_context& io = old_conn.io;
  auto moved = std::make_shared<tcp::socket>(io);
  tcp::socket new_device(io);
  {
    // The second connection's socket on the same io_context as the first.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    moved->connect(acceptor.local_endpoint());
    acceptor.accept(new_device);
  }
  auto first = std::make_unique<TaskGroup>(io.get_executor());
  first->spawn(write_control_messages(queue, lock, old_conn.console, seq, false));
  run(io, std::chrono::milliseconds(50));
  EXPECT_EQ(first->live(), 1u);
  first->stop();
  run(io, std::chrono::milliseconds(50));
  EXPECT_EQ(first->live(), 0u);
  TaskGroup second(io.get_executor());
  second.spawn(write_control_messages(queue, lock, moved, seq, false));
  ASSERT_EQ(queue->try_send(ControlRequest::simple(ControlKind::RESET_VIDEO)), SendResult::QUEUED);
  run(io, std::chrono::milliseconds(100));
  std::uint8_t got = 0;
  asio::read(new_device, asio::buffer(&got, 1));
  EXPECT_EQ(got, 0x11);
  queue->close();
  run(io, std::chrono::milliseconds(50));
  EXPECT_EQ(second.live(), 0u);
}

}  // namespace
}  // namespace vornale
