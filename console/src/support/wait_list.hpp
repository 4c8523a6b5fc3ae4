#pragma once
// Suspended coroutines waiting for a condition guarded by someone else's mutex.
// The owner checks its condition and parks the waiter under its own lock, so a wake-up can never slip
// between the check and the park; waking posts the waiter to its own executor.
// A wait can be cancelled (for example when raced with `||`): the cancelled waiter resumes with
// operation_aborted and is skipped by later wake-ups, so it never swallows an item or a lock hand-off.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vornale {

class WaitList {
 public:
  // Suspends until woken unless ready() (called with `mutex` held) already says so. Throws
  // operation_aborted when cancelled.
  template <class Ready>
  boost::asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
    // Ready already: go on at once rather than through the executor's queue, where the resumption would wait
    // behind every other task's work (a round per hand-off on a busy relay). A cancelled caller takes the
    // path below, which throws as before.
    const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() == boost::asio::cancellation_type::none) {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
    }
    // A named initiation: g++ 12 destroys temporaries of a co_await expression twice.
    auto initiation = [this, &mutex, &ready](auto handler) {
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
      auto ticket = std::make_shared<Ticket>(std::move(ex), Handler(std::move(handler)));
      std::unique_lock lock(mutex);
      if (ready()) {
        lock.unlock();
        ticket->finish({});
        return;
      }
      // The erased handler forwards the caller's cancellation to its own slot. Cancelling touches only the
      // ticket, so it is safe whenever it comes, even after the owner is gone.
      auto slot = ticket->handler.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Ticket>(ticket)](boost::asio::cancellation_type) {
          if (auto t = weak.lock()) t->finish(boost::asio::error::operation_aborted);
        });
      }
      waiters_.push_back(std::move(ticket));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
  }

  // The rest is called with the owner's mutex held; completions run later on the waiters' executors.

  // Whether a live (not cancelled) waiter is parked.
  bool empty() {
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [](const auto& t) { return t->finished(); }),
                   waiters_.end());
    return waiters_.empty();
  }

  // Wakes the oldest live waiter; false when there was none.
  bool wake_one() {
    while (!waiters_.empty()) {
      std::shared_ptr<Ticket> t = std::move(waiters_.front());
      waiters_.pop_front();
      if (t->finish({})) return true;
    }
    return false;
  }
  void wake_all() {
    while (wake_one()) {
    }
  }

 private:
  struct Ticket;

 public:
  // How a woken waiter goes on. QUEUED: through its executor's queue, always. HERE: at once, inside the
  // waking call, when the waker runs on the io threads and the waiter's strand is free (as it is when that is
  // the waker's own strand); the waker goes on once the waiter suspends again. Meant for hand-offs between
  // tasks of one strand, where a trip through the shared queue waits behind every other strand's work; a
  // waker outside the io threads still queues.
  // SPREAD: the waker and up to `lanes - 1` helpers posted to the io threads take the waiters one by one
  // from a shared list and resume each HERE; the waker starts once the helpers are posted. Meant for one
  // sender waking many short waiters (a packet to every viewer): a few thread wake-ups instead of one per
  // waiter, the shared queue's lock taken a few times instead of per waiter, the waiters still resumed side by
  // side on the io threads, and a helper that is slow to get a CPU leaves its share to the others. A single
  // waiter is resumed inside the waking call. Each waiter only runs until it suspends again.
  enum class Resume { QUEUED, HERE, SPREAD };

  // Waiters taken out under the owner's lock and woken when this is destroyed, after that lock is released:
  // a woken waiter's first step is usually to take the same lock, so waking many under it makes them queue
  // behind the waker (which, with a thread per wake-up, holds it the longest). Declare it before the lock.
  class Deferred {
   public:
    Deferred() = default;
    explicit Deferred(Resume how, std::size_t lanes = 1) : how_(how), lanes_(lanes == 0 ? 1 : lanes) {}
    Deferred(Deferred&&) noexcept = default;
    Deferred& operator=(Deferred&& o) noexcept {
      wake();
      tickets_ = std::move(o.tickets_);
      how_ = o.how_;
      lanes_ = o.lanes_;
      return *this;
    }
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() { wake(); }

    // Wakes what was taken so far (the owner's lock must not be held).
    void wake() {
      auto tickets = std::move(tickets_);  // a waiter resumed here may take into this again
      tickets_.clear();
      if (how_ == Resume::SPREAD) {
        spread(std::move(tickets));
        return;
      }
      for (auto& t : tickets) t->finish({}, how_);  // a waiter cancelled meanwhile is skipped
    }

   private:
    friend class WaitList;

    void spread(std::deque<std::shared_ptr<Ticket>> tickets) {
      const std::size_t n = tickets.size();
      if (n == 0) return;
      struct Shared {
        std::vector<std::shared_ptr<Ticket>> tickets;
        std::atomic<std::size_t> next{0};
        void drain() {
          for (std::size_t i; (i = next.fetch_add(1)) < tickets.size();) tickets[i]->finish({}, Resume::HERE);
        }
      };
      auto shared = std::make_shared<Shared>();
      shared->tickets.assign(std::make_move_iterator(tickets.begin()), std::make_move_iterator(tickets.end()));
      // The helpers are posted first, so they are under way on other threads while this one starts.
      const auto where = helper_executor(shared->tickets.front()->executor);
      for (std::size_t h = 1; h < std::min(lanes_, n); ++h) boost::asio::post(where, [shared] { shared->drain(); });
      shared->drain();
    }

    // Where a helper goes: the io threads behind the first waiter's strand, so it waits for no strand; any
    // other executor takes it as it is. (The strand may wrap the io threads' executor with or without the
    // outstanding-work property.)
    static boost::asio::any_io_executor helper_executor(const boost::asio::any_io_executor& ex) {
      using Plain = boost::asio::io_context::executor_type;
      using Tracked = decltype(boost::asio::prefer(std::declval<Plain>(),
                                                   boost::asio::execution::outstanding_work.tracked));
      if (const auto* s = ex.target<boost::asio::strand<Tracked>>()) return s->get_inner_executor();
      if (const auto* s = ex.target<boost::asio::strand<Plain>>()) return s->get_inner_executor();
      return ex;
    }

    std::deque<std::shared_ptr<Ticket>> tickets_;
    Resume how_ = Resume::QUEUED;
    std::size_t lanes_ = 1;
  };

  // Every parked waiter, to be woken by `out` once the owner's mutex is released.
  void take_all(Deferred& out) {
    out.wake();
    out.tickets_.swap(waiters_);
  }

  // The oldest live waiter, to be woken by `out` once the owner's mutex is released; false when there was none.
  bool take_one(Deferred& out) {
    while (!waiters_.empty()) {
      std::shared_ptr<Ticket> t = std::move(waiters_.front());
      waiters_.pop_front();
      if (t->finished()) continue;
      out.tickets_.push_back(std::move(t));
      return true;
    }
    return false;
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  struct Ticket {
    Ticket(boost::asio::any_io_executor ex, Handler h) : executor(std::move(ex)), handler(std::move(h)) {}

    // Completes the waiter once: false when it was already woken or cancelled.
    bool finish(boost::system::error_code ec, Resume how = Resume::QUEUED) {
      {
        std::lock_guard lock(mutex);
        if (done) return false;
        done = true;
      }
      // Only the first finish gets here, so the handler is moved out once. (Move-construct, never
      // move-assign: Boost 1.81's move assignment wraps the handler in itself.)
      auto resume = [h = Handler(std::move(handler)), ec]() mutable { std::move(h)(ec); };
      if (how == Resume::HERE) boost::asio::dispatch(executor, std::move(resume));
      else boost::asio::post(executor, std::move(resume));
      return true;
    }
    bool finished() {
      std::lock_guard lock(mutex);
      return done;
    }

    std::mutex mutex;
    bool done = false;                             // guarded by mutex
    const boost::asio::any_io_executor executor;  // where the waiter resumes
    Handler handler;                               // taken by the one finish that sets done
  };

  std::deque<std::shared_ptr<Ticket>> waiters_;
};

}  // namespace vornale
