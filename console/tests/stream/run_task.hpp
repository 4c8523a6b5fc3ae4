#pragma once
// Runs one coroutine on the process-wide runtime and waits for its value, for tests of awaitable code.
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace vornale::testing {

// The value need not be default-constructible (a Result, a socket), which use_future alone requires.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(Runtime::global().executor(), wrapper, boost::asio::use_future).get();
  return std::move(*out);
}

}  // namespace vornale::testing
