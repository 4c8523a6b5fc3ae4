#include "support/notify.hpp"
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(WatchSignal, WaitsRaceAndTheLoserIsCancelled) {
  auto sig = WatchSignal<std::uint64_t>::create(0);
  auto rx = std::make_shared<WatchSignal<std::uint64_t>::Receiver>(sig->subscribe());
  // Nothing changed: the timer wins and the parked wait is taken back, not left behind.
  auto raced = asio::co_spawn(
      Runtime::global().executor(),
      [rx]() -> asio::awaitable<std::size_t> {
        // Each step its own statement: g++ 12 mishandles temporaries inside a co_await expression.
        auto race = rx->changed() || sleep(30ms);
        auto winner = co_await std::move(race);
        co_return winner.index();
      },
      asio::use_future);
  ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1u);

  // A change made before the wait is not lost; one made during it wakes it.
  sig->modify([](std::uint64_t& v) { ++v; });
  auto woken = asio::co_spawn(
      Runtime::global().executor(),
      [rx]() -> asio::awaitable<std::uint64_t> {
        co_await rx->changed();
        co_await rx->changed();
        co_return rx->borrow();
      },
      asio::use_future);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  sig->modify([](std::uint64_t& v) { ++v; });
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.get(), 2u);

  // Storing only while someone listens.
  auto flag = WatchSignal<bool>::create(false);
  EXPECT_FALSE(flag->send_if_listened(true));
  EXPECT_FALSE(flag->value());
  auto flag_rx = flag->subscribe();
  EXPECT_TRUE(flag->send_if_listened(true));
  EXPECT_TRUE(flag_rx.borrow());
}

}  // namespace
}  // namespace vornale
