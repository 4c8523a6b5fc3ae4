/*
 * Connects TCP sockets and reads exact byte counts under a time limit, and sets keepalive. Both
 * operations race a coroutine for the socket work against a timer coroutine: index 0 means the
 * work finished, with or without an error, and index 1 that the time ran out. The losing branch is
 * cancelled before the race returns, so it no longer uses the caller's socket or buffer.
 */
#include "stream/session/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vornale {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
// Errors must come back as values: the || operator does not count a branch that throws as
// finished, so a refused connect would wait for the timer and be reported as a time-out.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

asio::awaitable<ReadOutcome> read_all(asio::ip::tcp::socket& socket, asio::mutable_buffer buf) {
  auto [ec, n] = co_await asio::async_read(socket, buf, use_nothrow);
  co_return ReadOutcome{ec, n};
}

asio::awaitable<void> expire(std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(use_nothrow);
}

asio::awaitable<boost::system::error_code> connect_once(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint ep) {
  auto [ec] = co_await socket.async_connect(ep, use_nothrow);
  co_return ec;
}

}  // namespace

// After a time-out the socket stays open but part of the message may already be consumed, so a new
// read would not start at a message boundary.
asio::awaitable<ReadOutcome> read_exact(asio::ip::tcp::socket& socket, asio::mutable_buffer buf,
                                        std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) co_return co_await read_all(socket, buf);
  // The read's progress is lost when the timer wins; only the error matters then.
  auto race = read_all(socket, buf) || expire(*limit);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(r);
  co_return ReadOutcome{asio::error::timed_out, 0};
}

asio::awaitable<boost::system::error_code> connect_within(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint ep,
                                                          std::chrono::steady_clock::duration limit, bool no_delay) {
  auto race = connect_once(socket, ep) || expire(limit);
  auto r = co_await std::move(race);
  if (r.index() == 1) {
    boost::system::error_code ignored;
    // Unlike a timed-out read, a timed-out connect closes the socket, so the caller has to open it
    // again before another use.
    socket.close(ignored);
    co_return asio::error::timed_out;
  }
  const auto ec = std::get<0>(r);
  if (!ec && no_delay) {
    boost::system::error_code ignored;
    // Small writes then leave without waiting for earlier ones to be acknowledged. A failure is
    // ignored, as the connection works without it.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return ec;
}

// A silent peer is noticed after about idle + interval × probes seconds. Each setting is best
// effort, and errors are dropped.
void set_stream_keepalive(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = STREAM_KEEPALIVE_IDLE_S, interval = STREAM_KEEPALIVE_INTERVAL_S, probes = STREAM_KEEPALIVE_PROBES;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// End of stream gets a fixed text in place of asio's own wording.
std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace vornale
