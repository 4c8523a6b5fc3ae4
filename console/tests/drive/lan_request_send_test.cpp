// A download body from a file, on both routes: short sends against a reader with little room, a file changed on
// disk mid-send, a stop and a peer that went away.
#include "commands/cloud_drive/lan_request_send.hpp"
#include "db/temp_folder.hpp"
#include "lan_peer.hpp"
#include "support/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <ostream>
#include <thread>

namespace vornale {

void PrintTo(BodyEnd e, std::ostream* os) {
  static const char* const NAMES[] = {"SENT", "FILE_ENDED", "FAILED", "STOPPED"};
  *os << NAMES[static_cast<int>(e)];
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int SMALL_BUFFER = 16 * 1024;
constexpr std::size_t MIB = 1024 * 1024;
constexpr BodyRoute ROUTES[] = {BodyRoute::ZERO_COPY, BodyRoute::BUFFERED};

std::string route_name(BodyRoute r) { return r == BodyRoute::ZERO_COPY ? "zero copy" : "buffered"; }

// Bytes that differ at every offset, so a shifted or repeated piece shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// A loopback connection: the sender an asio socket on an io thread of its own, the reader a raw client. Both
// buffers are small, so the sender keeps running out of room and its sends come up short.
class BodyLink {
 public:
  BodyLink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), sender_(io_) {
    client_ = std::make_unique<test::RawClient>(acceptor_.local_endpoint().port(), SMALL_BUFFER);
    acceptor_.accept(sender_);
    sender_.set_option(asio::socket_base::send_buffer_size(SMALL_BUFFER));
  }
  BodyLink(const BodyLink&) = delete;
  BodyLink& operator=(const BodyLink&) = delete;
  ~BodyLink() {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // Sends the body and then closes the sending socket, as the connection task does.
  std::future<BodyEnd> start(int fd, std::uint64_t length, BodyRoute route) {
    auto end = asio::co_spawn(io_, send_and_close(fd, length, route), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
    return end;
  }
  static BodyEnd finish(std::future<BodyEnd>& end) {
    EXPECT_EQ(end.wait_for(60s), std::future_status::ready);
    return end.wait_for(0s) == std::future_status::ready ? end.get() : BodyEnd::FAILED;
  }

  test::RawClient& client() { return *client_; }
  tcp::socket& sender() { return sender_; }
  std::atomic<bool> stop{false};

 private:
  asio::awaitable<BodyEnd> send_and_close(int fd, std::uint64_t length, BodyRoute route) {
    const BodyEnd end = co_await send_file_body(sender_, fd, length, stopped_, route);
    boost::system::error_code ec;
    sender_.shutdown(tcp::socket::shutdown_send, ec);
    sender_.close(ec);
    co_return end;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sender_;
  std::unique_ptr<test::RawClient> client_;
  const std::function<bool()> stopped_ = [this] { return stop.load(); };
  std::thread runner_;
};

UniqueFd open_read(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }


TEST(LanBody, ShortSendsStillDeliverExactlyTheMeasuredLength) {
  struct Case {
    std::string name;
    std::size_t file_size, length;
  };
  const Case cases[] = {
      {"whole file", 3 * MIB + 123, 3 * MIB + 123},
      {"file grew after it was measured", 2 * MIB + 4096, 2 * MIB + 7},
      {"empty", 0, 0},
  };
  test::TempFolder dir;
  for (const BodyRoute route : ROUTES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route_name(route) + ", " + c.name);
      const std::string content = pattern(c.file_size, static_cast<std::uint32_t>(c.file_size));
      test::write_file(dir / "f.bin", content);
      const UniqueFd fd = open_read(dir / "f.bin");
      BodyLink link;
      auto end = link.start(fd.get(), c.length, route);
      bool closed = false;
      const std::string body = link.client().read_all(10s, &closed);
      EXPECT_EQ(BodyLink::finish(end), BodyEnd::SENT);
      EXPECT_TRUE(closed);
      EXPECT_EQ(body.size(), c.length);
      EXPECT_TRUE(body == content.substr(0, c.length));
    }
  }
}

TEST(LanBody, AFileChangedOnDiskMidSendEndsOnlyWhenItShrank) {
  enum class Change { TRUNCATED, REPLACED, REMOVED };
  struct Case {
    std::string name;
    Change change;
    BodyEnd end;
  };
  const Case cases[] = {
      {"truncated below what was sent", Change::TRUNCATED, BodyEnd::FILE_ENDED},
      {"replaced by a rename", Change::REPLACED, BodyEnd::SENT},
      {"removed", Change::REMOVED, BodyEnd::SENT},
  };
  const std::size_t size = 8 * MIB;
  const std::string content = pattern(size, 7);
  test::TempFolder dir;
  for (const BodyRoute route : ROUTES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route_name(route) + ", " + c.name);
      const fs::path file = dir / "f.bin";
      test::write_file(file, content);
      const UniqueFd fd = open_read(file);
      BodyLink link;
      auto end = link.start(fd.get(), size, route);
      // With both buffers small the sender is at most a few hundred KiB ahead of what was read.
      std::string body = link.client().read(MIB, 10s);
      ASSERT_EQ(body.size(), MIB);
      switch (c.change) {
        case Change::TRUNCATED:
          ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(MIB)), 0);
          break;
        case Change::REPLACED:
          test::write_file(dir / "new.bin", "new");
          fs::rename(dir / "new.bin", file);
          break;
        case Change::REMOVED:
          fs::remove(file);
          break;
      }
      bool closed = false;
      body += link.client().read_all(10s, &closed);
      EXPECT_EQ(BodyLink::finish(end), c.end);
      EXPECT_TRUE(closed);
      if (c.end == BodyEnd::SENT) {
        EXPECT_EQ(body.size(), size);
        EXPECT_TRUE(body == content);  // the open file keeps its bytes whatever happens to the name
      } else {
        // Cut short; bytes already on their way past the new end may be the old ones or zeros.
        EXPECT_LT(body.size(), size);
        EXPECT_TRUE(body.compare(0, MIB, content, 0, MIB) == 0);
      }
    }
  }
}

TEST(LanBody, AFileTheKernelWillNotSendFromGoesThroughTheBuffer) {
  // Files the kernel makes up when read have no page-cache path to a socket: sendfile answers EINVAL, pread works.
  const fs::path made_up = "/proc/self/environ";
  const std::string content = test::read_file(made_up);
  ASSERT_FALSE(content.empty());
  const UniqueFd fd = open_read(made_up);
  BodyLink link;
  auto end = link.start(fd.get(), content.size(), BodyRoute::ZERO_COPY);
  bool closed = false;
  const std::string body = link.client().read_all(10s, &closed);
  EXPECT_EQ(BodyLink::finish(end), BodyEnd::SENT);
  EXPECT_TRUE(closed);
  EXPECT_EQ(body, content);
}

TEST(LanBody, EndsAtAStopOrWhenThePeerCannotTakeMore) {
  const std::size_t size = 4 * MIB;
  test::TempFolder dir;
  test::write_file(dir / "f.bin", pattern(size, 3));
  for (const BodyRoute route : ROUTES) {
    SCOPED_TRACE(route_name(route));
    const UniqueFd fd = open_read(dir / "f.bin");
    {
      // The stop is seen at the next wake-up, which the reader's room brings.
      BodyLink link;
      auto end = link.start(fd.get(), size, route);
      EXPECT_EQ(link.client().read(64 * 1024, 10s).size(), 64u * 1024);
      link.stop = true;
      bool closed = false;
      const std::string rest = link.client().read_all(10s, &closed);
      EXPECT_EQ(BodyLink::finish(end), BodyEnd::STOPPED);
      EXPECT_TRUE(closed);
      EXPECT_LT(rest.size(), size - 64 * 1024);
    }
    {
      // A reader that hangs up mid-body.
      BodyLink link;
      auto end = link.start(fd.get(), size, route);
      EXPECT_EQ(link.client().read(64 * 1024, 10s).size(), 64u * 1024);
      link.client().close();
      EXPECT_EQ(BodyLink::finish(end), BodyEnd::FAILED);
    }
    {
      // A socket that can send no more raises SIGPIPE in the kernel; the process must live on.
      BodyLink link;
      link.sender().shutdown(tcp::socket::shutdown_send);
      auto end = link.start(fd.get(), size, route);
      EXPECT_EQ(BodyLink::finish(end), BodyEnd::FAILED);
    }
  }
}

}  // namespace
}  // namespace vornale
