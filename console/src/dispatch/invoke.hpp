#pragma once
// One call of the page: what the desktop shell hands to the dispatcher, and the paths back to the page.
#include <cstdint>
#include <memory>
#include <string>

namespace vornale {

class AppHandle;

// The one-shot reply path of a call. The shell implements it; exactly one of the two is called, once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;  // the result as one JSON text
  virtual void reject(std::string message) = 0;     // the error text (the shell sends it as a JSON string)
};

// Carries per-call channel messages to the page of one window. Messages are numbered from 0 by the sender;
// the page delivers them in that order. Returns false when the page is gone.
class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  virtual bool deliver(std::uint32_t channel_id, std::uint64_t index, std::string json_text) = 0;
  // After the last message: `count` messages were sent in all.
  virtual void end(std::uint32_t channel_id, std::uint64_t count) = 0;
};

struct Invoke {
  std::string command;
  bool bytes_payload = false;  // the call carried a raw byte body instead of a JSON object
  std::string body;            // the JSON text of the arguments, or the raw bytes
  std::string window_label;    // the calling window
  std::shared_ptr<ChannelTransport> channels;
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;  // the application, for handlers that take it
};

}  // namespace vornale
