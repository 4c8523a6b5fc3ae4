/*
 * Supplies the time and the waits of sessions through one process-wide clock that can be swapped.
 * current() and install() reach the holder under clock_mutex, and callers get a shared_ptr, so a
 * replaced clock lives on while somebody still holds it. The scaled variant multiplies elapsed
 * time and divides sleeps by the same factor, which keeps the two in step.
 */
#include "stream/session/session_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornale {

namespace asio = boost::asio;

namespace {
std::mutex clock_mutex;
std::shared_ptr<SessionClock>& installed() {
  // Allocated once and never freed, so the holder is not destroyed at process exit while other
  // threads may still ask for it.
  static auto* c = new std::shared_ptr<SessionClock>(std::make_shared<SessionClock>());
  return *c;
}
}  // namespace

SessionClock::Clock::time_point SessionClock::now() const { return Clock::now(); }

SessionClock::Clock::duration SessionClock::since(Clock::time_point steady) const { return Clock::now() - steady; }

asio::awaitable<void> SessionClock::sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::shared_ptr<SessionClock> SessionClock::current() {
  std::lock_guard lock(clock_mutex);
  return installed();
}

void SessionClock::install(std::shared_ptr<SessionClock> clock) {
  std::lock_guard lock(clock_mutex);
  installed() = clock ? std::move(clock) : std::make_shared<SessionClock>();
}

SessionClock::Clock::time_point ScaledClock::now() const {
  // With a scale of 10, 2 s of real time after origin_ read as 20 s.
  const auto real = Clock::now() - origin_;
  return origin_ + std::chrono::duration_cast<Clock::duration>(real * scale_);
}

SessionClock::Clock::duration ScaledClock::since(Clock::time_point steady) const {
  return std::chrono::duration_cast<Clock::duration>((Clock::now() - steady) * scale_);
}

asio::awaitable<void> ScaledClock::sleep(Clock::duration d) {
  {
    // Released before the wait below, because a coroutine may resume on another thread and a mutex
    // must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  // With a scale of 10, a sleep of 5 s waits 0.5 s, while sleeps_ keeps the 5 s that were asked
  // for.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::duration_cast<Clock::duration>(d / scale_));
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<SessionClock::Clock::duration> ScaledClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace vornale
