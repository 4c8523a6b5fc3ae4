#pragma once
// The clock behind a session's long waits (back-off, parking guard ticks, keep-warm, the 8 s and 10 s limits).
// Tests install a faster one; everything else uses the steady clock.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace vornale {

class SessionClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SessionClock() = default;
  virtual Clock::time_point now() const;
  // Time passed since a steady-clock instant, as this clock counts.
  virtual Clock::duration since(Clock::time_point steady) const;
  // Completes after d (as this clock counts); cancellable.
  virtual boost::asio::awaitable<void> sleep(Clock::duration d);

  // The clock sessions use; tests replace it (nullptr: back to the steady clock).
  static std::shared_ptr<SessionClock> current();
  static void install(std::shared_ptr<SessionClock> clock);
};

// A clock that runs `scale` times faster than real time and records every sleep asked of it.
class ScaledClock : public SessionClock {
 public:
  explicit ScaledClock(double scale) : scale_(scale), origin_(Clock::now()) {}
  Clock::time_point now() const override;
  Clock::duration since(Clock::time_point steady) const override;
  boost::asio::awaitable<void> sleep(Clock::duration d) override;
  std::vector<Clock::duration> sleeps() const;

 private:
  const double scale_;
  const Clock::time_point origin_;
  mutable std::mutex mutex_;
  std::vector<Clock::duration> sleeps_;  // guarded by mutex_
};

}  // namespace vornale
