/*
 * Keeps a page counter per window under one mutex, so a page number remembered earlier can be
 * tested against the current one.
 */
#include "shell/page_liveness.hpp"

namespace vornale {

std::uint64_t PageLiveness::next_page(WindowId window) {
  std::lock_guard lock(mutex_);
  // A missing entry starts at 0, so the first page is 1 and 0 can mean none.
  return ++generation_[window];
}

void PageLiveness::window_gone(WindowId window) {
  std::lock_guard lock(mutex_);
  generation_.erase(window);
}

bool PageLiveness::alive(WindowId window, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = generation_.find(window);
  return it != generation_.end() && it->second == generation;
}

std::uint64_t PageLiveness::current(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = generation_.find(window);
  return it == generation_.end() ? 0 : it->second;
}

}  // namespace vornale
