#pragma once
// Where the vendor's web host answers plain http (the Android image list): the base built into the program (a
// build setting), or VORNALE_VENDOR_HTTP_BASE when set (tests point it at the simulator's vendor stand-in).
#include <string>

namespace vornale {

inline constexpr const char* VENDOR_HTTP_BASE_ENV = "VORNALE_VENDOR_HTTP_BASE";

// Without a trailing "/".
std::string vendor_http_base();

}  // namespace vornale
