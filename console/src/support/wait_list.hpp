#pragma once
// Suspended coroutines waiting for a condition guarded by someone else's mutex.
// The owner checks its condition and parks the waiter under its own lock, so a wake-up can never slip
// between the check and the park; waking posts the waiter to its own executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace vornale {

class WaitList {
 public:
  using Handler = boost::asio::any_completion_handler<void()>;

  // Suspends until woken unless ready() (called with `mutex` held) already says so.
  template <class Ready>
  boost::asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &mutex, &ready](auto handler) {
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete(Handler(std::move(handler)));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  // Called with the owner's mutex held.
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  // Both are called with the owner's mutex held; completions run later on the waiters' executors.
  void wake_one() {
    if (waiters_.empty()) return;
    Handler h = std::move(waiters_.front());
    waiters_.pop_front();
    complete(std::move(h));
  }
  void wake_all() {
    while (!waiters_.empty()) wake_one();
  }

 private:
  static void complete(Handler h) {
    auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }

  std::deque<Handler> waiters_;
};

}  // namespace vornale
