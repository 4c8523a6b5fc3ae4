#pragma once
// Which window listens to which event. Events go only to listening windows; a page that reloads or closes
// loses its listeners. Used on the main thread only.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vornale {

using WindowId = std::uint64_t;

class EventHub {
 public:
  std::uint64_t listen(WindowId window, const std::string& event);
  void unlisten(WindowId window, const std::string& event, std::uint64_t id);
  void forget(WindowId window);
  bool listening(WindowId window, const std::string& event) const;
  std::vector<WindowId> listeners_of(const std::string& event) const;

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::pair<WindowId, std::string>, std::set<std::uint64_t>> ids_;
};

}  // namespace vornale
