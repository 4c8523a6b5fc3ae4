#pragma once
// Runs a coroutine on the process-wide runtime and waits for its result (tests only).
#include "support/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <future>
#include <memory>

namespace vornale::test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  Runtime::global().spawn([done, t = std::make_shared<boost::asio::awaitable<T>>(std::move(task))]() -> boost::asio::awaitable<void> {
    T value = co_await std::move(*t);
    done->set_value(std::move(value));
  });
  return fut.get();
}

}  // namespace vornale::test
