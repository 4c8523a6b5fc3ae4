/*
 * Keeps, under one mutex, an ordered list of shared channel pointers per identity, so the newest
 * registration answers and an older one takes over when it is removed.
 */
#include "stream/rtsp/box_control_directory.hpp"

#include <algorithm>

namespace vornale {

void BoxControlDirectory::add(const std::string& identity, const BoxControlChannelPtr& channel) {
  std::lock_guard lock(mutex_);
  auto& list = channels_[identity];
  // Compares pointers, not contents; adding a channel again leaves its position in the order
  // unchanged.
  if (std::find(list.begin(), list.end(), channel) == list.end()) list.push_back(channel);
}

void BoxControlDirectory::remove(const std::string& identity, const BoxControlChannelPtr& channel) {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(identity);
  if (it == channels_.end()) return;
  std::erase(it->second, channel);
  if (it->second.empty()) channels_.erase(it);
}

BoxControlChannelPtr BoxControlDirectory::last(const std::string& identity) {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(identity);
  // After adding A then B this gives B, and once B is removed it gives A.
  return it == channels_.end() || it->second.empty() ? nullptr : it->second.back();
}

BoxControlDirectory& BoxControlDirectory::global() {
  static auto* directory = new BoxControlDirectory();  // lives until the process ends
  return *directory;
}

}  // namespace vornale
