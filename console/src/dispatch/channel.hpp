#pragma once
// A per-call channel (onEvent, onProgress, onFrame): the handler sends JSON messages while it runs; the page
// gets them in order, then the end marker once the last holder lets go.
#include "dispatch/invoke.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace vornale {

inline constexpr const char* CHANNEL_PREFIX = "__CHANNEL__:";

class Channel {
 public:
  Channel(std::shared_ptr<ChannelTransport> transport, std::uint32_t id) : transport_(std::move(transport)), id_(id) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (transport_) transport_->end(id_, next_);
  }

  // Fails with "channel closed" once the page that made the call is gone.
  Result<void> send(const nlohmann::json& message) {
    // Messages may carry outside bytes: invalid UTF-8 becomes U+FFFD instead of throwing.
    return send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // A message whose keys must reach the page in the order they were written.
  Result<void> send(const nlohmann::ordered_json& message) {
    return send_text(message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  std::uint32_t id() const { return id_; }

 private:
  Result<void> send_text(std::string text) {
    std::lock_guard lock(mutex_);
    if (!transport_ || !transport_->deliver(id_, next_, std::move(text))) return fail("channel closed");
    ++next_;
    return {};
  }

  std::mutex mutex_;  // keeps the numbering in the order of delivery
  std::shared_ptr<ChannelTransport> transport_;
  std::uint32_t id_;
  std::uint64_t next_ = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace vornale
