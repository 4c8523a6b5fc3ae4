// Box control datagrams: the byte layouts, point mapping, text chunking, and the ops sent over a real UDP socket.
#include "stream/rtsp/box_control.hpp"
#include "stream/rtsp/box_packets.hpp"

#include "stream/run_task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vornale {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_task;
namespace asio = boost::asio;

// Checks control datagrams at two levels: first the packet builders and point arithmetic as pure
// functions, then whole ops sent through a real channel to a local UDP socket. In the second part
// open_to connects a channel to a Capture, run_op performs one op under the channel's lock, and
// take collects what arrived. Expected datagrams are mostly built with the same packet functions
// whose bytes the first part pins down. This helper turns their fixed arrays into vectors, so that
// packets of different sizes compare as one type.
template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

TEST(BoxPackets, PointerKeyAndTextLayouts) {
  const Json touch = {{"x", 100}, {"y", 50}};
  // The axes swap on the way to the box: X comes from y, 50 * 798 / 480 = 83.1, so 83, and Y comes
  // from x, 100 * 480 / 798 = 60.2, so 60.
  const BoxPoint p = box_point(touch, "x", "y", 798, 480);
  EXPECT_EQ(p, (BoxPoint{83, 60}));
  // Numbers are big-endian, and the length counts its own two bytes: 0x14 is the full 20.
  EXPECT_EQ(vec(box_pointer_packet(PointerAction::PRESS, p, 798, 480)),
            (Bytes{0x00, 0x14,  // length
                   2, 0,        // kind, reserved
                   1, 1,        // flag A, flag B
                   0, 0,        // reserved
                   0, 83,       // X
                   0, 60,       // Y
                   0, 0, 0, 0,  // reserved
                   0x03, 0x1E,  // canvas width 798
                   0x01, 0xE0}));  // canvas height 480
  // A release keeps the press's kind 2 and clears only flag A, while a move has kind 3 and both
  // flags clear.
  const auto release = box_pointer_packet(PointerAction::RELEASE, p, 798, 480);
  EXPECT_EQ(release[2], 2);
  EXPECT_EQ(release[4], 0);
  EXPECT_EQ(release[5], 1);
  const auto move = box_pointer_packet(PointerAction::MOVE, p, 798, 480);
  EXPECT_EQ(move[2], 3);
  EXPECT_EQ(move[4], 0);
  EXPECT_EQ(move[5], 0);

  EXPECT_EQ(vec(box_key_packet(6)), (Bytes{0x00, 0x0C, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x06}));

  const auto text = box_text_packet("ab");
  // Text packets have a fixed size: a 6-byte header, with the text length in bytes 4 and 5, then
  // 58 bytes of room padded with zeros.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ((Bytes{text[0], text[1], text[2], text[3], text[4], text[5], text[6], text[7], text[8]}),
            (Bytes{0x00, 0x40, 5, 0, 0, 2, 'a', 'b', 0}));
}

TEST(BoxPackets, PointReadingAndLimits) {
  // Unusable coordinates become 0 instead of failing the op. The wanted points have swapped axes,
  // so x 70000, cut to 70000 - 65536 = 4464, shows up in Y.
  struct Case {
    const char* name;
    Json msg;
    std::uint16_t w, h;
    BoxPoint want;
  } cases[] = {
      {"fraction counts as 0", {{"x", 12.5}, {"y", 0}}, 798, 480, {0, 0}},
      {"negative counts as 0", {{"x", -3}, {"y", 0}}, 798, 480, {0, 0}},
      {"low 16 bits", {{"x", 70000}, {"y", 0}}, 60000, 60000, {0, 4464}},
      {"limited to the width", {{"x", 0}, {"y", 1500}}, 1000, 1000, {1000, 0}},
      {"text counts as 0", {{"x", "5"}, {"y", 480}}, 798, 480, {798, 0}},
      {"not an object", Json::array({1, 2}), 798, 480, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(box_point(c.msg, "x", "y", c.w, c.h), c.want);
  }
  // A swipe has 12 steps, and the last argument is the step number: step 12 is the end point, and
  // step 6 from 100 to 0 is 50.
  EXPECT_EQ(swipe_point({0, 0}, {120, 12}, 12), (BoxPoint{120, 12}));
  EXPECT_EQ(swipe_point({0, 0}, {120, 6}, 1), (BoxPoint{10, 1}));  // 0.5 rounds away from zero
  EXPECT_EQ(swipe_point({100, 0}, {0, 0}, 6), (BoxPoint{50, 0}));
}

TEST(BoxPackets, TextSplitsOnCharacterBoundaries) {
  const std::string ascii(100, 'a');
  auto chunks = split_box_text(ascii);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 58u);
  EXPECT_EQ(chunks[1].size(), 42u);
  std::string han;
  for (int i = 0; i < 20; ++i) han += "中";
  chunks = split_box_text(han);
  ASSERT_EQ(chunks.size(), 2u);
  // Each of these characters takes 3 bytes in UTF-8, so 19 of them (57 bytes) fit in 58 and the
  // twentieth moves whole to the next chunk.
  EXPECT_EQ(chunks[0].size(), 57u);
  EXPECT_EQ(chunks[1].size(), 3u);
  EXPECT_TRUE(split_box_text("").empty());
}

// A UDP socket standing in for the box's control service; it records each datagram and its arrival time.
struct Capture {
  // Must stay above socket, whose initializer uses it; members are initialized in declaration
  // order. Nothing runs it, as the receives are synchronous.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back.
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> take() {
    std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> out;
    // Non-blocking mode makes receive return an error once the queue is empty, which ends the
    // loop. take does not wait for late datagrams, so call it after the op has finished.
    socket.non_blocking(true);
    for (;;) {
      Bytes b(2048);
      boost::system::error_code ec;
      const auto n = socket.receive(asio::buffer(b), 0, ec);
      if (ec) break;
      // Cut to the received size, so comparisons also check the datagram's length.
      b.resize(n);
      out.emplace_back(std::move(b), std::chrono::steady_clock::now());
    }
    return out;
  }
};

std::shared_ptr<BoxControlChannel> open_to(std::uint16_t port) {
  auto ch = run_task(open_box_control("127.0.0.1", port));
  // ASSERT macros need a void function, so a failure is recorded here and the caller stops on the
  // null pointer.
  EXPECT_TRUE(ch.ok());
  return ch.ok() ? *ch : nullptr;
}

Result<void> run_op(BoxControlChannel& ch, const std::string& op, const Json& msg) {
  return run_task([&]() -> asio::awaitable<Result<void>> {
    // The guard lives until the op has completed, so the lock is held across all the op's waits
    // and datagrams.
    auto guard = co_await ch.lock.lock();
    co_return co_await run_box_op(ch, op, msg);
  }());
}

TEST(BoxControl, OpsSendTheirDatagrams) {
  Capture box;
  auto ch = open_to(box.port());
  ASSERT_TRUE(ch);

  ASSERT_TRUE(run_op(*ch, "touch", {{"x", 100}, {"y", 50}}).ok());
  auto got = box.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, vec(box_pointer_packet(PointerAction::PRESS, {83, 60}, 798, 480)));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_op(*ch, "tap", {{"x", 100}, {"y", 50}}).ok());
  // Only a lower bound is checked, since a busy machine can stretch the pause between press and
  // release.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(16));
  got = box.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, vec(box_pointer_packet(PointerAction::RELEASE, {83, 60}, 798, 480)));

  // A square canvas leaves only the axis swap: the end point x 600, y 120 becomes {120, 600}.
  ch->canvas_width = 1200;
  ch->canvas_height = 1200;
  const auto swipe_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_op(*ch, "swipe", {{"x1", 0}, {"y1", 0}, {"x2", 600}, {"y2", 120}}).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - swipe_start, std::chrono::milliseconds(144));
  got = box.take();
  // One press, 12 moves and one release. The 144 ms above is 12 ms for each move, and the last
  // move already reaches the end point.
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[0].first, vec(box_pointer_packet(PointerAction::PRESS, {0, 0}, 1200, 1200)));
  EXPECT_EQ(got[12].first, vec(box_pointer_packet(PointerAction::MOVE, {120, 600}, 1200, 1200)));
  EXPECT_EQ(got[13].first, vec(box_pointer_packet(PointerAction::RELEASE, {120, 600}, 1200, 1200)));

  ASSERT_TRUE(run_op(*ch, "key", {{"key", 6}}).ok());
  ASSERT_TRUE(run_op(*ch, "text", {{"text", std::string(100, 'b')}}).ok());
  ASSERT_TRUE(run_op(*ch, "text", {{"text", ""}}).ok());
  got = box.take();
  // One key packet and two text packets, as 100 bytes split into 58 and 42. The empty text
  // succeeds but sends nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, vec(box_key_packet(6)));
  EXPECT_EQ(got[1].first.size(), 64u);
  EXPECT_EQ(got[1].first[5], 58);
  EXPECT_EQ(got[2].first[5], 42);
}

TEST(BoxControl, RefusedOpsSendNothing) {
  Capture box;
  auto ch = open_to(box.port());
  ASSERT_TRUE(ch);
  // A key that is text is refused like a missing one, and op names are case-sensitive.
  struct Case {
    const char* op;
    Json msg;
    const char* error;
  } cases[] = {
      {"key", {{"key", "HOME"}}, "key 缺少 key 参数"},
      {"key", Json::object(), "key 缺少 key 参数"},
      {"rotate", Json::object(), "未知 op: rotate"},
      {"Touch", Json::object(), "未知 op: Touch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto r = run_op(*ch, c.op, c.msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // One check after the loop covers all the cases, because the socket queues anything they might
  // have sent.
  EXPECT_TRUE(box.take().empty());
}

}  // namespace
}  // namespace vornale
