#pragma once
// Wake-all notifications and watched values for session signals. Waits honour cancellation, so they can be
// raced against each other with the awaitable operators (the loser is cancelled, not left parked).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace vornale {

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Take a ticket before checking the condition; wait(ticket) then returns at once when a notification came
  // in between, so none is lost.
  std::uint64_t ticket() const {
    std::lock_guard lock(st_->mutex);
    return st_->epoch;
  }

  // Completes after the first notify_all since `ticket`; throws operation_aborted when cancelled.
  boost::asio::awaitable<void> wait(std::uint64_t ticket) {
    // The initiation is a named object, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice, which here would drop a reference to the state that is still in use.
    auto initiation = [st = st_, ticket](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          // The type-erased handler owns a cancellation state over the caller's slot; hook into its slot, the
          // one that state forwards to (assigning the caller's slot directly would be overwritten).
          Handler h(std::move(handler));
          std::unique_lock lock(st->mutex);
          if (st->epoch != ticket) {
            lock.unlock();
            complete(Waiter{0, std::move(h), ex}, {});
            return;
          }
          const std::uint64_t id = st->next_id++;
          auto slot = h.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([st, id](boost::asio::cancellation_type) {
              std::unique_lock l(st->mutex);
              for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                if (it->id != id) continue;
                Waiter w = std::move(*it);
                st->waiters.erase(it);
                l.unlock();
                complete(std::move(w), boost::asio::error::operation_aborted);
                return;
              }
            });
          }
          st->waiters.push_back(Waiter{id, std::move(h), ex});
        };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
  }

  void notify_all() {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(st_->mutex);
      ++st_->epoch;
      woken.swap(st_->waiters);
    }
    for (auto& w : woken) complete(std::move(w), {});
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;  // the waiting coroutine's own
  };
  struct State {
    mutable std::mutex mutex;
    std::uint64_t epoch = 0;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;
  };

  static void complete(Waiter w, boost::system::error_code ec) {
    boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  std::shared_ptr<State> st_;
};

// A watched value: receivers wake on every change they have not seen yet.
template <class T>
class WatchSignal : public std::enable_shared_from_this<WatchSignal<T>> {
 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : sig_(std::move(o.sig_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        sig_ = std::move(o.sig_);
        seen_ = o.seen_;
      }
      return *this;
    }
    ~Receiver() { drop(); }

    T borrow() const {
      std::lock_guard lock(sig_->mutex_);
      return sig_->value_;
    }
    // Completes when the value has changed since this receiver last looked (or was made).
    boost::asio::awaitable<void> changed() {
      for (;;) {
        const std::uint64_t t = sig_->notify_.ticket();
        {
          std::lock_guard lock(sig_->mutex_);
          if (sig_->version_ != seen_) {
            seen_ = sig_->version_;
            co_return;
          }
        }
        co_await sig_->notify_.wait(t);
      }
    }

   private:
    friend class WatchSignal;
    Receiver(std::shared_ptr<WatchSignal> s, std::uint64_t seen) : sig_(std::move(s)), seen_(seen) {}
    void drop() {
      if (!sig_) return;
      std::lock_guard lock(sig_->mutex_);
      --sig_->receivers_;
      sig_.reset();
    }
    std::shared_ptr<WatchSignal> sig_;
    std::uint64_t seen_ = 0;
  };

  static std::shared_ptr<WatchSignal> create(T initial) {
    return std::shared_ptr<WatchSignal>(new WatchSignal(std::move(initial)));
  }

  Receiver subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return Receiver(this->shared_from_this(), version_);
  }

  T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  // Changes the value whether or not anyone listens.
  template <class Fn>
  void modify(Fn fn) {
    {
      std::lock_guard lock(mutex_);
      fn(value_);
      ++version_;
    }
    notify_.notify_all();
  }
  // Stores the value only while some receiver listens; returns whether it did.
  bool send_if_listened(T v) {
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return false;
      value_ = std::move(v);
      ++version_;
    }
    notify_.notify_all();
    return true;
  }

 private:
  explicit WatchSignal(T initial) : value_(std::move(initial)) {}
  mutable std::mutex mutex_;
  T value_;                   // guarded by mutex_
  std::uint64_t version_ = 0;  // guarded by mutex_
  std::size_t receivers_ = 0;  // guarded by mutex_
  Notify notify_;
};

}  // namespace vornale
