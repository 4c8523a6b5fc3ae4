/*
 * Wraps the application's event emitter in a shared callable that needs just a device and a
 * message. It holds a plain pointer, so it does not keep the application alive.
 */
#include "support/stream_error_notifier.hpp"

namespace vornale {

nlohmann::json stream_error_payload(const std::string& device, const std::string& message) {
  return nlohmann::json{{"device", device}, {"message", message}};
}

StreamErrorNotifier make_stream_error_notifier(AppHandle& app) {
  AppHandle* handle = &app;
  return std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
      [handle](const std::string& device, const std::string& message) {
        handle->emit(STREAM_ERROR_EVENT, stream_error_payload(device, message));
      });
}

}  // namespace vornale
