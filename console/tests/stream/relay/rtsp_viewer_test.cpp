// The RTSP viewer's own pieces: the port check, the meta text, the fan-out rescale, the control directory, and
// the shared source registry with its one connect per stream.
#include "stream/relay/rtsp_viewer_meta.hpp"
#include "stream/relay/rtsp_viewer_ops.hpp"
#include "stream/rtsp/box_control_directory.hpp"
#include "stream/rtsp/rtsp_sources.hpp"

#include "stream/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornale {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks the viewer's helpers with plain values, then drives the shared source registry through
// coroutines. The helpers need no network: text, sizes and JSON go in, and the results are
// compared directly. The registry test passes in its own connectors, so it can count connects and
// choose how they end. Registry state lasts between run_task calls: viewers acquired in one call
// are counted and released in later ones, so the order of those steps matters.
TEST(RtspViewer, StreamPortsAndDeviceSplit) {
  // The whole text must be a number that fits 16 bits. A leading plus is accepted and 0 counts as
  // a port, but a space, a trailing letter or a bare sign gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"554", 554}, {"+554", 554}, {"0", 0}, {"65535", 65535}, {"", std::nullopt}, {"-", std::nullopt},
      {"70000", std::nullopt}, {"-1", std::nullopt}, {"5a", std::nullopt}, {"+", std::nullopt}, {" 554", std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_stream_port(text), port) << text;
  // The split is at the last colon, so colons in the device part survive; a trailing colon gives
  // an empty port text, which parse_stream_port rejects.
  EXPECT_EQ(split_stream_device("a:b:554"), std::make_pair(std::string("a:b"), std::string("554")));
  EXPECT_EQ(split_stream_device("10.0.0.5:"), std::make_pair(std::string("10.0.0.5"), std::string()));
}

TEST(RtspViewer, MetaTextAndDefaultSize) {
  EXPECT_EQ(rtsp_meta_json(1280, 720, false),
            R"({"audioCodec":null,"capabilities":{"audio":false,"bitRate":false,"clipboard":false,"maxFps":false,)"
            R"("maxSize":false,"rotateDevice":false,"rotateLocal":true,"screenshot":true,"text":false,"touch":false},)"
            R"("codec":"h264","engine":"rtsp","framing":2,"height":720,"type":"meta","width":1280})");
  RtspClient client;
  // With no video_size set, the size falls back to 1280x720.
  EXPECT_EQ(rtsp_frame_size(client), std::make_pair(1280u, 720u));
  client.video_size = FrameSize{640, 360};
  EXPECT_EQ(rtsp_frame_size(client), std::make_pair(640u, 360u));
}

TEST(RtspViewer, FanOutRescalesTouchesToTheTargetCanvas) {
  const Json touch = {{"op", "touch"}, {"x", 100}, {"y", 50}, {"x1", -3}, {"y2", 12.5}, {"targets", {"a:1"}}};
  // Each axis scales by its own ratio: x is 100 * 399 / 798 = 50, y is 50 * 960 / 480 = 100.
  const Json scaled = rescale_box_op("touch", touch, 798, 480, 399, 960);
  EXPECT_EQ(scaled["x"], 50);
  EXPECT_EQ(scaled["y"], 100);
  EXPECT_EQ(scaled["x1"], -3) << "only non-negative integers are rescaled";
  EXPECT_EQ(scaled["y2"], 12.5);
  EXPECT_EQ(scaled["targets"], touch["targets"]);
  EXPECT_EQ(rescale_box_op("touch", {{"x", 2000}}, 100, 100, 200, 200)["x"], 200) << "limited to the target width";
  EXPECT_EQ(rescale_box_op("touch", {{"x", 1}}, 2, 100, 5, 100)["x"], 3) << "2.5 rounds away from zero";
  EXPECT_EQ(rescale_box_op("key", touch, 798, 480, 399, 960), touch);
  EXPECT_EQ(rescale_box_op("touch", touch, 798, 480, 798, 480), touch);
}

TEST(RtspViewer, DirectoryAnswersWithTheLastRegisteredChannel) {
  // Declared before the channels because their sockets refer to it, so it must be destroyed after
  // them.
  asio::io_context io;
  auto channel = [&] {
    return std::make_shared<BoxControlChannel>(asio::ip::udp::socket(io), asio::ip::udp::endpoint());
  };
  BoxControlDirectory directory;
  const auto first = channel();
  const auto second = channel();
  directory.add("k:1", first);
  directory.add("k:1", second);
  // Adding the same channel again must not need a second remove: one remove below already brings
  // back the first channel.
  directory.add("k:1", second);
  EXPECT_EQ(directory.last("k:1"), second);
  directory.remove("k:1", second);
  EXPECT_EQ(directory.last("k:1"), first);
  directory.remove("k:1", first);
  EXPECT_EQ(directory.last("k:1"), nullptr);
}

void release(const std::string& key, const RtspClientPtr& client) {
  testing::run_task([&]() -> asio::awaitable<int> {
    co_await release_rtsp_source(key, client);
    co_return 0;
  }());
}

TEST(RtspViewer, ViewersArrivingTogetherMakeOneConnectAndTheLastLeavingClosesIt) {
  const std::string key = "127.0.0.1:" + std::to_string(::getpid() % 50000 + 10000);
  int connects = 0;
  RtspConnector connect = [&connects]() -> asio::awaitable<Result<RtspClientPtr>> {
    ++connects;
    // The wait keeps the first connect pending while the second viewer arrives; without it the two
    // requests would not overlap.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::make_shared<RtspClient>();
  };
  auto both = [&]() -> asio::awaitable<std::pair<Result<RtspClientPtr>, Result<RtspClientPtr>>> {
    using namespace asio::experimental::awaitable_operators;
    // An awaitable is lazy, so neither acquire starts until the && below runs both together.
    auto a = acquire_rtsp_source(key, connect);
    auto b = acquire_rtsp_source(key, connect);
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::make_pair(std::move(x), std::move(y));
  };
  auto [a, b] = testing::run_task(both());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(testing::run_task(rtsp_source_viewers(key)), 2u);
  // The local results still hold the client, so its closed flag can be read after the registry
  // lets go.
  release(key, a.value());
  EXPECT_FALSE(a.value()->closed.load());
  release(key, b.value());
  EXPECT_TRUE(a.value()->closed.load()) << "the last viewer closes the connection";
  EXPECT_EQ(testing::run_task(rtsp_source_viewers(key)), 0u);

  // The key is free again after the last release, so this connector runs and its error text
  // reaches the caller unchanged.
  RtspConnector failing = []() -> asio::awaitable<Result<RtspClientPtr>> { co_return fail("连接 x 超时"); };
  auto failed = testing::run_task(acquire_rtsp_source(key, failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "连接 x 超时");
}

}  // namespace
}  // namespace vornale
