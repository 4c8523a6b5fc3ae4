#pragma once
// Small socket helpers for the stream path: exact reads with or without a time limit, connects with a limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace vornale {

struct ReadOutcome {
  boost::system::error_code ec;  // eof when the stream ended early; timed_out when the limit passed
  std::size_t got = 0;           // bytes that arrived
};

// Reads exactly buf.size() bytes; no limit when `limit` is empty.
boost::asio::awaitable<ReadOutcome> read_exact(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buf,
                                               std::optional<std::chrono::steady_clock::duration> limit);

// Connects within the limit (timed_out after it); TCP_NODELAY is set when asked, a failure to set it ignored.
boost::asio::awaitable<boost::system::error_code> connect_within(boost::asio::ip::tcp::socket& socket,
                                                                 boost::asio::ip::tcp::endpoint endpoint,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 bool no_delay);

// TCP keepalive after 10 s of silence, probing every 5 s, given up after 3 unanswered probes: a peer that
// vanished (power lost, cable pulled) fails the socket's reads within about 25 s instead of never.
inline constexpr int STREAM_KEEPALIVE_IDLE_S = 10;
inline constexpr int STREAM_KEEPALIVE_INTERVAL_S = 5;
inline constexpr int STREAM_KEEPALIVE_PROBES = 3;
// Failures to set the options are ignored: the stream works without them.
void set_stream_keepalive(boost::asio::ip::tcp::socket& socket);

// "early eof" for a stream that ended before the expected bytes, otherwise the error's own message.
std::string read_error_text(const boost::system::error_code& ec);

}  // namespace vornale
