#pragma once
// A bounded broadcast channel: every receiver sees every item sent after it subscribed, as long as it keeps up.
// Items are shared (one allocation per send, whatever the number of receivers). The channel keeps the newest
// `capacity` items; a receiver that fell further behind skips to the oldest kept item and is told how many it
// missed, so one slow viewer never holds back the sender or the others.
#include "support/wait_list.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace vornale {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  using Item = std::shared_ptr<const T>;

  enum class Status { ITEM, LAGGED, EMPTY, CLOSED };
  struct Received {
    Status status;
    Item item;             // with ITEM
    std::uint64_t missed;  // with LAGGED
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        detach();
        ch_ = std::move(o.ch_);
        next_ = o.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }
    // Next item; LAGGED (then the oldest kept item on the next call) when items were dropped; EMPTY when
    // nothing new; CLOSED once the channel is closed and everything kept was read.
    Received try_recv() {
      std::lock_guard lock(ch_->mutex_);
      return ch_->take(next_);
    }
    boost::asio::awaitable<Received> recv() {
      for (;;) {
        co_await ch_->waiters_.wait(ch_->mutex_, [&] { return next_ < ch_->next_seq_ || ch_->closed_; });
        Received r = try_recv();
        if (r.status != Status::EMPTY) co_return r;
      }
    }
    // A new receiver that starts at the sender's current position.
    Receiver resubscribe() const { return ch_->subscribe(); }
    bool valid() const { return ch_ != nullptr; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> ch, std::uint64_t next) : ch_(std::move(ch)), next_(next) {}
    void detach() {
      if (!ch_) return;
      std::lock_guard lock(ch_->mutex_);
      --ch_->receivers_;
    }
    std::shared_ptr<Broadcast> ch_;
    std::uint64_t next_ = 0;
  };

  // spread_lanes 0: waiting receivers are resumed through their executors' queues. Otherwise send and up to
  // spread_lanes - 1 helpers on the io threads resume them one by one (see WaitList::Resume::SPREAD): for a
  // sender that holds no lock of its own around send and whose receivers only pass the item on.
  static std::shared_ptr<Broadcast> create(std::size_t capacity, std::size_t spread_lanes = 0) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity, spread_lanes));
  }

  // Returns the number of receivers that exist (0 means nobody could see it; the item is still kept).
  std::size_t send(Item item) {
    // After the lock is released: each woken receiver takes it first thing.
    WaitList::Deferred woken(spread_lanes_ ? WaitList::Resume::SPREAD : WaitList::Resume::QUEUED, spread_lanes_);
    Item dropped;              // the oldest item leaves the ring here, and is freed outside the lock too
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    ring_.push_back(std::move(item));
    ++next_seq_;
    if (ring_.size() > capacity_) {
      dropped = std::move(ring_.front());
      ring_.pop_front();
    }
    waiters_.take_all(woken);
    return receivers_;
  }
  std::size_t send(T value) { return send(std::make_shared<const T>(std::move(value))); }

  Receiver subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return Receiver(this->shared_from_this(), next_seq_);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.wake_all();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

 private:
  Broadcast(std::size_t capacity, std::size_t spread_lanes)
      : capacity_(capacity == 0 ? 1 : capacity), spread_lanes_(spread_lanes) {}

  Received take(std::uint64_t& next) {
    const std::uint64_t oldest = next_seq_ - ring_.size();
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return {Status::LAGGED, nullptr, missed};
    }
    if (next < next_seq_) {
      Item item = ring_[static_cast<std::size_t>(next - oldest)];
      ++next;
      return {Status::ITEM, std::move(item), 0};
    }
    return {closed_ ? Status::CLOSED : Status::EMPTY, nullptr, 0};
  }

  const std::size_t capacity_;
  const std::size_t spread_lanes_;
  std::mutex mutex_;
  std::deque<Item> ring_;
  std::uint64_t next_seq_ = 0;  // sequence number of the next item sent
  std::size_t receivers_ = 0;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace vornale
