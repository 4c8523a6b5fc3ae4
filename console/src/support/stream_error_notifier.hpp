#pragma once
// Tells the web interface that a device's stream failed: the event "stream-error" {device, message}.
#include "support/app_handle.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vornale {

inline constexpr const char* STREAM_ERROR_EVENT = "stream-error";

// Shared and thread-safe; called by session supervisors with the device key and the message.
using StreamErrorNotifier = std::shared_ptr<const std::function<void(const std::string& device, const std::string& message)>>;

// The payload sent with the event.
nlohmann::json stream_error_payload(const std::string& device, const std::string& message);

// A notifier that emits through the application (whose handle outlives every session).
StreamErrorNotifier make_stream_error_notifier(AppHandle& app);

}  // namespace vornale
