#pragma once
// The paths back to a page: the one-shot reply of a call (through WebKit's script-message reply) and the
// per-call channel messages (evaluated as script in the calling window). Both may be used from any thread.
#include "dispatch/invoke.hpp"
#include "shell/event_hub.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>

namespace vornale {

class GtkApp;

class PageResponder final : public Responder {
 public:
  // Takes a reference on the reply and on the message's script context.
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageResponder() override;  // a call never answered is rejected, so the page never waits forever

  void resolve(std::string json_text) override;
  void reject(std::string message) override;

 private:
  void answer(std::string envelope);

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;  // owned reference, released on the main thread
  JSCContext* context_;              // owned reference, released on the main thread
};

class PageChannels final : public ChannelTransport {
 public:
  PageChannels(GtkApp& app, WindowId window, std::uint64_t page) : app_(app), window_(window), page_(page) {}

  bool deliver(std::uint32_t channel_id, std::uint64_t index, std::string json_text) override;
  void end(std::uint32_t channel_id, std::uint64_t count) override;

 private:
  GtkApp& app_;
  WindowId window_;
  std::uint64_t page_;
};

}  // namespace vornale
