#pragma once
// A video client's bounded queue of stream chunks: the fan-out puts without waiting, the client's writer
// takes with waiting. Either side may close it: the fan-out when the client is removed (the writer then
// writes what is left and stops), the writer when it has stopped (later puts report CLOSED).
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

class ChunkQueue {
 public:
  enum class Put { QUEUED, FULL, CLOSED };
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  Put try_put(Chunk chunk) {
    std::lock_guard lock(mutex_);
    if (sender_closed_ || receiver_closed_) return Put::CLOSED;
    if (items_.size() >= capacity_) return Put::FULL;
    items_.push_back(std::move(chunk));
    ready_.notify_one();
    return Put::QUEUED;
  }

  // Waits for the next chunk; nullopt once the sender closed and everything was taken.
  std::optional<Chunk> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || sender_closed_; });
    if (items_.empty()) return std::nullopt;
    Chunk c = std::move(items_.front());
    items_.pop_front();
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
    items_.clear();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> items_;  // guarded by mutex_
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace zqw
