/*
 * Gives coroutines access to the blocking adb procedures by running each as a cancellable job on
 * the command pool, and checks a port with asynchronous sockets instead of a pool thread. The
 * ready check and the size probe turn exceptions into failed results, so their callers handle one
 * kind of error; the push lets exceptions through. The port check races a connect against a timer
 * and reports every problem as false.
 */
#include "stream/adb/adb_async.hpp"

#include "stream/adb/adb_parser.hpp"
#include "support/blocking_job.hpp"
#include "support/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vornale {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// Needs a non-null pointer, since rethrowing a null one is undefined; both callers pass what they
// have just caught.
std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

awaitable<Result<bool>> adb_ready_check(std::filesystem::path adb, std::string target, TraceSpanPtr span,
                                        CancelFlag cancel, bool wait_online) {
  std::exception_ptr failure;
  try {
    // Captures copies, so the job refers to nothing in the coroutine's frame, and the string views
    // the procedures take point into the job's own strings.
    auto job = [adb, target, span, cancel, wait_online]() -> Result<bool> {
      return wait_online ? adb_connect_wait_online(adb, target, span, cancel)
                         : adb_ensure_connected(adb, target, span, cancel);
    };
    co_return co_await run_blocking_cancellable(command_pool(), std::move(job));
  } catch (...) {
    // Only stored here; the failed result is built after the handler has ended.
    failure = std::current_exception();
  }
  co_return fail("adb 就绪检查失败: " + describe_exception(failure));
}

awaitable<Result<bool>> remote_size_probe(std::filesystem::path adb, std::string serial, std::string remote_path,
                                          std::uint64_t local_size) {
  std::exception_ptr failure;
  try {
    auto job = [adb, serial, remote_path, local_size]() -> Result<bool> {
      return adb_remote_size_differs(adb, serial, remote_path, local_size);
    };
    co_return co_await run_blocking_cancellable(command_pool(), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail("设备探测失败: " + describe_exception(failure));
}

// There is no handler here: an exception from the job reaches the awaiting coroutine.
awaitable<Result<void>> adb_push_job(std::filesystem::path adb, std::string serial, std::filesystem::path local,
                                     std::string remote_path) {
  auto job = [adb, serial, local, remote_path]() -> Result<void> { return adb_push(adb, serial, local, remote_path); };
  co_return co_await run_blocking_cancellable(command_pool(), std::move(job));
}

namespace {

awaitable<bool> try_connect(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  // Errors arrive as values in a tuple, so a refused address moves the loop on to the next instead
  // of throwing.
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, nothrow);
  if (rerr) co_return false;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(entry.endpoint(), nothrow);
    // Accepted and then reset at once still means something listens there.
    if (!cerr || cerr == asio::error::connection_reset || cerr == asio::error::connection_aborted ||
        cerr == asio::error::broken_pipe) {
      co_return true;
    }
  }
  co_return false;
}

// Being cancelled when the connect finishes first is the normal case, so the timer's error is
// taken as a value and dropped.
awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

awaitable<bool> adb_port_open_async(std::string target, std::chrono::milliseconds limit) {
  const auto hp = split_adb_target(target);
  if (!hp) co_return false;
  try {
    // One timer covers the lookup and all addresses together, unlike adb_port_open, which gives
    // each address the full limit. A connect that ends with false also wins the race, so a refusal
    // is reported without waiting for the timer; index 1 means that the time ran out.
    auto r = co_await (try_connect(hp->host, hp->port) || sleep_for(limit));
    co_return r.index() == 0 && std::get<0>(r);
  } catch (...) {
    co_return false;
  }
}

}  // namespace vornale
