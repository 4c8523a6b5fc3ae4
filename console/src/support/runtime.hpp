#pragma once
// The async runtime: one io_context run by a small pool of threads for coroutines (commands, sessions, relays,
// background loops), and a separate pool for blocking work (files, SQLite, child processes) that coroutines
// await, so no io thread ever blocks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace vornale {

class Runtime {
 public:
  // Threads: io threads for coroutines, workers for blocking work.
  Runtime(unsigned io_threads, unsigned blocking_threads);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand on the io threads for each call (see runtime.cpp).
  boost::asio::any_io_executor executor();
  boost::asio::any_io_executor blocking_executor();

  // Starts a coroutine on the io threads; an escaping exception is written to standard error.
  void spawn(boost::asio::awaitable<void> task);
  void spawn(std::function<boost::asio::awaitable<void>()> task);

  void stop();

  // The process-wide runtime, created on first use.
  static Runtime& global();
  // How many io threads the process-wide runtime runs (known without creating it).
  static unsigned global_io_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The awaiting coroutine continues on its own executor, never on the blocking worker that finished.
template <class Handler>
void resume(Handler h, std::exception_ptr err) {
  auto ex = boost::asio::get_associated_executor(h);
  boost::asio::post(ex, [h = std::move(h), err]() mutable { std::move(h)(err); });
}
}  // namespace detail

// Runs fn() on the blocking pool and resumes the awaiting coroutine with its result (or exception).
// g++ 12 destroys temporaries of a co_await expression twice: initiations here are named objects, and callers
// should hand in lambdas that capture by reference (or name them first) rather than owning captures.
// run_blocking_on does the same on another pool (a subsystem that needs more room than the shared one gives).
template <class F>
auto run_blocking_on(boost::asio::any_io_executor pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto initiation = [pool, &fn](auto handler) mutable {
      boost::asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
        std::exception_ptr err;
        try { fn(); } catch (...) { err = std::current_exception(); }
        detail::resume(std::move(h), err);
      });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        initiation, boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    auto initiation = [pool, &fn, &out](auto handler) mutable {
      boost::asio::post(pool, [h = std::move(handler), fn = std::move(fn), &out]() mutable {
        std::exception_ptr err;
        try { out.emplace(fn()); } catch (...) { err = std::current_exception(); }
        detail::resume(std::move(h), err);
      });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        initiation, boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  // Not a coroutine itself: it only hands fn on, so no temporary lives across a co_await here.
  return run_blocking_on(Runtime::global().blocking_executor(), std::move(fn));
}

}  // namespace vornale
