#pragma once
// A bounded multi-producer queue with one async consumer. Producers never wait: try_send answers at once.
// Closing keeps what is queued; the consumer drains it and then sees the end.
#include "support/wait_list.hpp"

#include <deque>
#include <optional>

namespace vornale {

enum class SendResult { QUEUED, FULL, CLOSED };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  SendResult try_send(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::CLOSED;
    if (items_.size() >= capacity_) return SendResult::FULL;
    items_.push_back(std::move(item));
    waiters_.wake_one();
    return SendResult::QUEUED;
  }

  // Next item, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      co_await waiters_.wait(mutex_, [&] { return !items_.empty() || closed_; });
      std::unique_lock lock(mutex_);
      if (!items_.empty()) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        if (!items_.empty()) waiters_.wake_one();  // another consumer may be parked
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.wake_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace vornale
