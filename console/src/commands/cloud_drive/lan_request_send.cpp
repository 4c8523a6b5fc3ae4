#include "commands/cloud_drive/lan_request_send.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One step moves at most this much, so a fast reader cannot keep the io thread to itself for a whole file. In
// practice the socket's buffer ends a step first; a small step only adds rounds through the executor (1 MiB
// steps held one client to about 0.8x of a plain blocking server on loopback).
constexpr std::size_t STEP_BYTES = 32 * 1024 * 1024;
constexpr std::size_t BUFFER_BYTES = 256 * 1024;

enum class StepKind { MOVED, WOULD_BLOCK, FILE_ENDED, REFUSED, FAILED };

struct Step {
  StepKind kind;
  std::size_t bytes = 0;
};

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the call, and one the call raised is
// taken off again, so a client that hangs up cannot end the process.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  // After an EPIPE: takes the signal the call raised (one that was pending before is not ours to take).
  void take_raised() {
    if (was_pending_) return;
    const timespec none{};
    while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool was_pending_ = false;
};

Step sendfile_step(int out, int in, std::uint64_t offset, std::size_t want) {
  for (;;) {
    auto at = static_cast<off_t>(offset);
    ssize_t n;
    {
      SigpipeHeld held;
      n = ::sendfile(out, in, &at, want);
      if (n < 0 && errno == EPIPE) held.take_raised();
    }
    if (n > 0) return {StepKind::MOVED, static_cast<std::size_t>(n)};
    if (n == 0) return {StepKind::FILE_ENDED};
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        return {StepKind::WOULD_BLOCK};
      // The file (or its file system) has no page-cache path to a socket.
      case EINVAL:
      case ENOSYS:
      case EOPNOTSUPP:
        return {StepKind::REFUSED};
      default:
        return {StepKind::FAILED};
    }
  }
}

// The buffered route: bytes read but not yet taken by the socket wait in `data_[at_, end_)`.
class BufferedSender {
 public:
  Step step(int out, int in, std::uint64_t offset, std::size_t want) {
    if (at_ == end_) {
      if (!data_) data_ = std::make_unique<char[]>(BUFFER_BYTES);
      ssize_t n;
      do {
        n = ::pread(in, data_.get(), std::min(want, BUFFER_BYTES), static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n == 0) return {StepKind::FILE_ENDED};
      if (n < 0) return {StepKind::FAILED};
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    for (;;) {
      const ssize_t n = ::send(out, data_.get() + at_, end_ - at_, MSG_NOSIGNAL);
      if (n >= 0) {
        at_ += static_cast<std::size_t>(n);
        return {StepKind::MOVED, static_cast<std::size_t>(n)};
      }
      if (errno == EINTR) continue;
      return {errno == EAGAIN ? StepKind::WOULD_BLOCK : StepKind::FAILED};
    }
  }

 private:
  std::unique_ptr<char[]> data_;  // allocated on the first buffered step only
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

asio::awaitable<BodyEnd> send_file_body(tcp::socket& socket, int fd, std::uint64_t length,
                                        const std::function<bool()>& stopped, BodyRoute route) {
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return BodyEnd::FAILED;
  BufferedSender buffered;
  bool zero_copy = route == BodyRoute::ZERO_COPY;
  std::uint64_t sent = 0;
  while (sent < length) {
    if (stopped() || !socket.is_open()) co_return BodyEnd::STOPPED;
    const std::size_t step = zero_copy ? STEP_BYTES : BUFFER_BYTES;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, length - sent));
    const int out = socket.native_handle();
    const Step s = zero_copy ? sendfile_step(out, fd, sent, want) : buffered.step(out, fd, sent, want);
    switch (s.kind) {
      case StepKind::MOVED:
        sent += s.bytes;
        // A full step means the socket still has room: let the executor's other work run before the next.
        if (s.bytes == want) co_await asio::post(socket.get_executor(), asio::use_awaitable);
        break;
      case StepKind::WOULD_BLOCK:
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        // An error here (the socket closed by a withdrawal, or reset) shows at the next test or step.
        break;
      case StepKind::REFUSED:
        zero_copy = false;
        break;
      case StepKind::FILE_ENDED:
        co_return BodyEnd::FILE_ENDED;
      case StepKind::FAILED:
        co_return BodyEnd::FAILED;
    }
  }
  co_return BodyEnd::SENT;
}

}  // namespace vornale
