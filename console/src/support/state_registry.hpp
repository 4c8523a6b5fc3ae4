#pragma once
// The application's long-lived shared objects, keyed by type: at most one of each, first registration wins,
// nothing is ever removed. Each state guards its own contents; this registry's lock covers only the map.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vornale {

class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vornale
