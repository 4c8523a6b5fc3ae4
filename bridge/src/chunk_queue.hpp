#pragma once
// A video client's bounded queue of stream chunks: the fan-out puts without waiting, the client's writer
// takes with waiting. Either side may close it: the fan-out when the client is removed (the writer then
// writes what is left and stops), the writer when it has stopped (later puts report CLOSED).
//
// A client that keeps up is written by the fan-out itself: when nothing waits in its queue and its writer is
// idle, the chunk goes straight into the socket without blocking, and only what the socket does not take is
// queued for the writer. Waking one writer thread per client and chunk made every client's delay depend on
// the scheduler finding a core for each of them.
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zqw {

// One read of the server's video socket, shared read-only by every client's queue.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// A chunk and how much of it is already written.
struct QueuedChunk {
  Chunk chunk;
  std::size_t offset = 0;
};

class ChunkQueue {
 public:
  enum class Put { QUEUED, FULL, CLOSED };
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  Put try_put(Chunk chunk) { return put_after(std::move(chunk), 0); }

  // Writes the chunk into `fd` at once when the client is idle, queues the rest. `sent` tells how many bytes
  // went out here. A socket error is left to the writer: it meets it again and ends the client.
  Put send_or_put(int fd, Chunk chunk, std::size_t& sent) {
    sent = 0;
    std::lock_guard lock(mutex_);
    if (sender_closed_ || receiver_closed_) return Put::CLOSED;
    if (items_.empty() && !writing_) {
      const std::size_t len = chunk->size();
      for (;;) {
        const ssize_t n = ::send(fd, chunk->data() + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          if (sent == len) return Put::QUEUED;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    return put_locked(std::move(chunk), sent);
  }

  // Waits for the next chunk; nullopt once the sender closed and everything was taken. The writer counts as
  // busy from here until its next take.
  std::optional<QueuedChunk> take() {
    std::unique_lock lock(mutex_);
    writing_ = false;
    ready_.wait(lock, [&] { return !items_.empty() || sender_closed_; });
    if (items_.empty()) return std::nullopt;
    QueuedChunk c = std::move(items_.front());
    items_.pop_front();
    writing_ = true;
    return c;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    writing_ = false;
    items_.clear();
  }

 private:
  Put put_after(Chunk chunk, std::size_t offset) {
    std::lock_guard lock(mutex_);
    if (sender_closed_ || receiver_closed_) return Put::CLOSED;
    return put_locked(std::move(chunk), offset);
  }
  Put put_locked(Chunk chunk, std::size_t offset) {
    if (items_.size() >= capacity_) return Put::FULL;
    items_.push_back(QueuedChunk{std::move(chunk), offset});
    ready_.notify_one();
    return Put::QUEUED;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedChunk> items_;  // guarded by mutex_
  bool writing_ = false;           // the writer holds a chunk it has not finished
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace zqw
