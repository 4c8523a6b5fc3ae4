#pragma once
// Which controlling RTSP connection answers to an identity (an instance's device key), so that ops of other
// connections can be fanned out to its box control channel. A plain lock held only for map work.
#include "stream/rtsp/box_control.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornale {

using BoxControlChannelPtr = std::shared_ptr<BoxControlChannel>;

class BoxControlDirectory {
 public:
  // Appends the channel to the identity's list unless it is already there.
  void add(const std::string& identity, const BoxControlChannelPtr& channel);
  // Removes every occurrence; an identity whose list empties is forgotten.
  void remove(const std::string& identity, const BoxControlChannelPtr& channel);
  // The channel registered last under the identity, or none.
  BoxControlChannelPtr last(const std::string& identity);

  static BoxControlDirectory& global();

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<BoxControlChannelPtr>> channels_;  // guarded by mutex_
};

}  // namespace vornale
