#pragma once
// Which page of which window is still there, readable from any thread: a channel message for a page that
// has reloaded or closed is refused at once instead of being evaluated in its successor.
#include "shell/event_hub.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace vornale {

class PageLiveness {
 public:
  // A new page was committed in the window; returns its generation.
  std::uint64_t next_page(WindowId window);
  void window_gone(WindowId window);
  bool alive(WindowId window, std::uint64_t generation) const;
  std::uint64_t current(WindowId window) const;

 private:
  mutable std::mutex mutex_;
  std::map<WindowId, std::uint64_t> generation_;
};

}  // namespace vornale
