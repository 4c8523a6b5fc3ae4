#pragma once
// The body of a download: the file's bytes go from the page cache straight to the socket (sendfile), or through a
// buffer where the kernel refuses that. Everything runs on the connection's own executor: no blocking worker per
// chunk, and a client that stops reading costs a parked coroutine, never a thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace vornale {

enum class BodyRoute { ZERO_COPY, BUFFERED };  // ZERO_COPY falls back to BUFFERED on its own

enum class BodyEnd {
  SENT,        // all `length` bytes went out
  FILE_ENDED,  // the file became shorter than `length` meanwhile
  FAILED,      // the peer went away, or the file could not be read
  STOPPED,     // `stopped()` said so at a wake-up
};

// Sends bytes [0, length) of `fd` to `socket`, testing `stopped()` before every step. The socket is left in
// non-blocking mode and open; the caller closes it.
boost::asio::awaitable<BodyEnd> send_file_body(boost::asio::ip::tcp::socket& socket, int fd, std::uint64_t length,
                                               const std::function<bool()>& stopped,
                                               BodyRoute route = BodyRoute::ZERO_COPY);

}  // namespace vornale
