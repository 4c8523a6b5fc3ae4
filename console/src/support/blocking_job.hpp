#pragma once
// Blocking work that its awaiting task can let go of: when the task is cancelled (or dropped by a race) it
// resumes at once with operation_aborted, and the worker's cancel token is set, so any child process that the
// work runs through run_command_with_timeout is killed within one poll interval. The work owns everything it
// touches; nothing refers to the abandoned coroutine frame.
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace vornale {

namespace detail {

template <class R>
struct BlockingJobState {
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  std::mutex mutex;
  std::optional<Handler> handler;  // guarded by mutex; taken by whichever side completes first
  boost::asio::any_io_executor handler_ex;  // where the awaiting coroutine resumes
  std::atomic<bool> cancel{false};
  std::optional<R> out;  // written by the worker before it completes
};

template <class R>
void finish_job(const std::shared_ptr<BlockingJobState<R>>& st, std::exception_ptr err) {
  std::optional<typename BlockingJobState<R>::Handler> h;
  {
    std::lock_guard lock(st->mutex);
    h.swap(st->handler);
  }
  if (!h) return;
  boost::asio::post(st->handler_ex, [h = std::move(*h), err]() mutable {
    h.get_cancellation_slot().clear();
    std::move(h)(err);
  });
}

}  // namespace detail

// Runs fn() on `pool` (a blocking pool) and resumes the awaiting coroutine with its result; cancellable.
template <class F>
auto run_blocking_cancellable(boost::asio::any_io_executor pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R0 = std::invoke_result_t<F&>;
  using R = std::conditional_t<std::is_void_v<R0>, bool, R0>;
  auto st = std::make_shared<detail::BlockingJobState<R>>();
  auto job = std::make_shared<F>(std::move(fn));
  // A named initiation: g++ 12 destroys temporaries of a co_await expression twice.
  auto initiation = [pool, st, job](auto handler) mutable {
    st->handler_ex = boost::asio::get_associated_executor(handler);
    typename detail::BlockingJobState<R>::Handler h(std::move(handler));
    auto slot = h.get_cancellation_slot();
    {
      std::lock_guard lock(st->mutex);
      st->handler.emplace(std::move(h));
    }
    if (slot.is_connected()) {
      slot.assign([st](boost::asio::cancellation_type) {
        st->cancel.store(true);
        detail::finish_job(st, std::make_exception_ptr(
                                   boost::system::system_error(boost::asio::error::operation_aborted)));
      });
    }
    boost::asio::post(pool, [st, job]() {
      std::exception_ptr err;
      try {
        ChildCancelScope scope(&st->cancel);
        if constexpr (std::is_void_v<R0>) {
          (*job)();
          st->out.emplace(true);
        } else {
          st->out.emplace((*job)());
        }
      } catch (...) {
        err = std::current_exception();
      }
      detail::finish_job(st, err);
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      initiation, boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R0>) co_return std::move(*st->out);
}

// The pool for adb children and other outside commands: apart from the runtime's blocking pool, so a stuck adb
// server can hold at most these threads and never starves SQLite or drive work.
boost::asio::any_io_executor command_pool();
inline constexpr unsigned COMMAND_POOL_THREADS = 32;

}  // namespace vornale
