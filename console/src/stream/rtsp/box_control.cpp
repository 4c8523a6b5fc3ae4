/*
 * Turns named input ops into timed sequences of datagrams on a connected UDP socket. A caller
 * opens a channel first, then hands it to the dispatcher with an op and its JSON message; the op
 * builds its packets directly or through the pointer, swipe and text helpers. All datagrams leave
 * through send_box_packet, where socket errors become failed results. Pauses suspend the
 * coroutine, not its thread, and the caller's lock on the channel must span them.
 */
#include "stream/rtsp/box_control.hpp"

#include "stream/rtsp/box_packets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Errors arrive as the first element of the awaited tuple and do not throw, so the code below can
// return them as Result values.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto TAP_HOLD = 16ms;
constexpr auto SWIPE_STEP_WAIT = 12ms;
constexpr auto TEXT_CHUNK_WAIT = 8ms;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

asio::awaitable<Result<void>> send_pointer(BoxControlChannel& ch, PointerAction action, BoxPoint point) {
  const auto packet = box_pointer_packet(action, point, ch.canvas_width, ch.canvas_height);
  co_return co_await send_box_packet(ch, packet);
}

// With 12 moves and a 12 ms wait after each, a swipe takes at least 144 ms, and the channel stays
// locked by the caller all that time.
asio::awaitable<Result<void>> run_swipe(BoxControlChannel& ch, const Json& msg) {
  const BoxPoint p1 = box_point(msg, "x1", "y1", ch.canvas_width, ch.canvas_height);
  const BoxPoint p2 = box_point(msg, "x2", "y2", ch.canvas_width, ch.canvas_height);
  auto r = co_await send_pointer(ch, PointerAction::PRESS, p1);
  if (!r) co_return r;
  for (int i = 1; i <= BOX_SWIPE_STEPS; ++i) {
    r = co_await send_pointer(ch, PointerAction::MOVE, swipe_point(p1, p2, i));
    if (!r) co_return r;
    co_await pause(SWIPE_STEP_WAIT);
  }
  // Step 12 of 12 already moved the pointer to p2, so the release happens where the last move
  // ended.
  co_return co_await send_pointer(ch, PointerAction::RELEASE, p2);
}

// A missing or non-string text counts as empty: it splits into no chunks and the op succeeds
// without sending anything.
asio::awaitable<Result<void>> run_text(BoxControlChannel& ch, const Json& msg) {
  std::string text;
  if (msg.is_object()) {
    const auto it = msg.find("text");
    if (it != msg.end() && it->is_string()) text = it->get<std::string>();
  }
  // The chunks are views into text, which stays in the coroutine frame across the awaits. 130
  // ASCII bytes go out as packets of 58, 58 and 14 bytes.
  for (const std::string_view chunk : split_box_text(text)) {
    const auto packet = box_text_packet(chunk);
    auto r = co_await send_box_packet(ch, packet);
    if (!r) co_return r;
    co_await pause(TEXT_CHUNK_WAIT);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<BoxControlChannel>>> open_box_control(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = host + ":" + std::to_string(port);
  udp::resolver resolver(ex);
  const std::string port_text = std::to_string(port);
  auto [rec, found] = co_await resolver.async_resolve(host, port_text, use_nothrow);
  if (rec) co_return fail("解析 " + address + " 失败: " + rec.message());
  if (found.empty()) co_return fail(address + " 无法解析");
  // Only the first resolved endpoint is used; the check above ensures there is one.
  const udp::endpoint box = found.begin()->endpoint();

  auto [lec, locals] = co_await resolver.async_resolve("0.0.0.0", "0", use_nothrow);
  std::string last_error = "could not resolve to any address";
  std::optional<udp::socket> bound;
  if (!lec) {
    // Each candidate gets a fresh socket, closed by its destructor if open or bind fails; the
    // first that binds wins.
    for (const auto& entry : locals) {
      udp::socket s(ex);
      boost::system::error_code ec;
      s.open(entry.endpoint().protocol(), ec);
      if (!ec) s.bind(entry.endpoint(), ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      bound.emplace(std::move(s));
      break;
    }
  } else {
    last_error = lec.message();
  }
  if (!bound) co_return fail("绑定 UDP 失败: " + last_error);

  boost::system::error_code cec;
  // Connecting a UDP socket only fixes its peer, so later sends need no address. Success does not
  // show that the box is listening.
  bound->connect(box, cec);
  if (cec) co_return fail("UDP connect 失败: " + cec.message());
  co_return std::make_shared<BoxControlChannel>(std::move(*bound), box);
}

// The span owns nothing, so the bytes must stay alive until the send completes; the callers here
// keep each packet as a local across the await.
asio::awaitable<Result<void>> send_box_packet(BoxControlChannel& channel, std::span<const std::uint8_t> bytes) {
  // async_send waits for writability and retries on would-block; the byte count is not examined.
  auto [ec, n] = co_await channel.socket.async_send(asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  (void)n;
  if (ec) co_return fail("发送失败: " + ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_box_op(BoxControlChannel& ch, std::string_view op, const Json& msg) {
  if (op == "touch" || op == "move" || op == "up") {
    const PointerAction action =
        op == "touch" ? PointerAction::PRESS : (op == "move" ? PointerAction::MOVE : PointerAction::RELEASE);
    co_return co_await send_pointer(ch, action, box_point(msg, "x", "y", ch.canvas_width, ch.canvas_height));
  }
  if (op == "tap") {
    const BoxPoint p = box_point(msg, "x", "y", ch.canvas_width, ch.canvas_height);
    auto r = co_await send_pointer(ch, PointerAction::PRESS, p);
    if (!r) co_return r;
    co_await pause(TAP_HOLD);
    co_return co_await send_pointer(ch, PointerAction::RELEASE, p);
  }
  if (op == "swipe") co_return co_await run_swipe(ch, msg);
  if (op == "key") {
    // Unlike coordinates, which fall back to 0, a key that is absent, negative or not an integer
    // fails the op before anything is sent.
    const auto code = json_low16(msg, "key");
    if (!code) co_return fail("key 缺少 key 参数");
    const auto packet = box_key_packet(*code);
    co_return co_await send_box_packet(ch, packet);
  }
  if (op == "text") co_return co_await run_text(ch, msg);
  co_return fail("未知 op: " + std::string(op));
}

}  // namespace vornale
