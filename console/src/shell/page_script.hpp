#pragma once
// The script injected into each top-level page before its own scripts (page/bridge.js, compiled in).
#include <string>
#include <string_view>

namespace vornale {

std::string_view bridge_script_source();

// Fills in the invoke key, the window label, the application origin, the version and how the web views paint
// ("cpu" or "gpu": effects that only a compositor makes cheap and reliable are left out on the CPU path).
std::string bridge_script(std::string_view source, std::string_view key, std::string_view label,
                          std::string_view origin, std::string_view version, std::string_view painting);

}  // namespace vornale
