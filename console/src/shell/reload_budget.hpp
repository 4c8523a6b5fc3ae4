#pragma once
// How often a window's page is started again after its web process ended: a few times within a minute, then
// no more (a page that brings its process down on every load would otherwise be reloaded forever).
#include <chrono>

namespace vornale {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int LIMIT = 3;
  static constexpr std::chrono::seconds WINDOW{60};

  // Records one end of the web process at `now`; true while the page may be reloaded.
  bool allow_reload(Clock::time_point now) {
    if (ends_ == 0 || now - first_ > WINDOW) {
      first_ = now;
      ends_ = 0;
    }
    ++ends_;
    return ends_ <= LIMIT;
  }

  int ends() const { return ends_; }

 private:
  Clock::time_point first_{};
  int ends_ = 0;
};

}  // namespace vornale
