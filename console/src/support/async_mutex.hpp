#pragma once
// A FIFO-fair mutex for coroutines: it may be held across co_await, and waiters get it in arrival order
// (unlock hands it straight to the oldest waiter, so a late try_lock cannot overtake them).
#include "support/wait_list.hpp"


namespace vornale {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { release(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws operation_aborted when cancelled while waiting; the lock is then not held.
  boost::asio::awaitable<Guard> lock() {
    // Ready at once when free with nobody queued; otherwise woken only by unlock, which hands it over.
    co_await waiters_.wait(mutex_, [&] {
      if (locked_ || !waiters_.empty()) return false;
      locked_ = true;
      return true;
    });
    co_return Guard(this);
  }

  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !waiters_.empty()) return Guard();
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

 private:
  void unlock() {
    std::lock_guard lock(mutex_);
    // Ownership passes directly to the oldest live waiter (locked_ stays true); with none, the mutex is free.
    if (!waiters_.wake_one()) locked_ = false;
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  WaitList waiters_;
};

}  // namespace vornale
