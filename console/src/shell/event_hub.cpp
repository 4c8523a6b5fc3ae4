/*
 * Keeps a set of listener ids for each pair of window and event, and drops the pair when its last
 * id goes. The mere presence of a key therefore means that someone listens, which is all the two
 * queries look at. Ids come from one counter shared by all windows.
 */
#include "shell/event_hub.hpp"

namespace vornale {

std::uint64_t EventHub::listen(WindowId window, const std::string& event) {
  const std::uint64_t id = next_id_++;
  ids_[{window, event}].insert(id);
  return id;
}

void EventHub::unlisten(WindowId window, const std::string& event, std::uint64_t id) {
  auto it = ids_.find({window, event});
  if (it == ids_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) ids_.erase(it);
}

void EventHub::forget(WindowId window) {
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (it->first.first == window) it = ids_.erase(it);
    else ++it;
  }
}

bool EventHub::listening(WindowId window, const std::string& event) const { return ids_.count({window, event}) > 0; }

std::vector<WindowId> EventHub::listeners_of(const std::string& event) const {
  std::vector<WindowId> out;
  for (const auto& [key, ids] : ids_) {
    // Keys are unique, so a window is listed once however many ids it holds for the event.
    if (key.second == event) out.push_back(key.first);
  }
  return out;
}

}  // namespace vornale
