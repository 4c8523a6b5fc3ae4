#pragma once
// Suspended coroutines waiting for a condition guarded by someone else's mutex.
// The owner checks its condition and parks the waiter under its own lock, so a wake-up can never slip
// between the check and the park; waking posts the waiter to its own executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace vornale {

class WaitList {
 public:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    boost::asio::any_io_executor executor;  // where the waiter resumes
    Handler handler;
  };

  // Suspends until woken unless ready() (called with `mutex` held) already says so.
  template <class Ready>
  boost::asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
    // A named initiation: g++ 12 destroys temporaries of a co_await expression twice.
    auto initiation = [this, &mutex, &ready](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          Waiter w{std::move(ex), Handler(std::move(handler))};
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete(std::move(w));
            return;
          }
          waiters_.push_back(std::move(w));
        };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                      boost::asio::use_awaitable);
  }

  // Called with the owner's mutex held.
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  // Both are called with the owner's mutex held; completions run later on the waiters' executors.
  void wake_one() {
    if (waiters_.empty()) return;
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    complete(std::move(w));
  }
  void wake_all() {
    while (!waiters_.empty()) wake_one();
  }

 private:
  static void complete(Waiter w) {
    boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  std::deque<Waiter> waiters_;
};

}  // namespace vornale
