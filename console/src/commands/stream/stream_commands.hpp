#pragma once
// The parts of the stream commands that are more than argument reading.
#include "stream/relay/relay_connection.hpp"
#include "support/app_handle.hpp"
#include "support/strict_json.hpp"

#include <string>
#include <vector>

namespace vornale {

class SessionManager;

// The relay admits the console's own page origin only.
RelayConfig relay_config();

// Removes the device's session and asks it to close; whether there was one.
bool stream_close(SessionManager& manager, const std::string& device_key);

// The main window's title-bar settings (else the first declared window's), or {"decorations":false}.
Json stream_window_chrome(const std::vector<AppHandle::DeclaredWindow>& windows);

}  // namespace vornale
