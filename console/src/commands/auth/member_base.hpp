#pragma once
// Where the member service lives: the base built into the program (a build setting), or VORNALE_MEMBER_BASE
// when that is set at start. The pages pass a base too, but requests always go to this one, so a page can
// never send a password or token elsewhere.
#include <string>

namespace vornale {

inline constexpr const char* MEMBER_BASE_ENV = "VORNALE_MEMBER_BASE";
inline constexpr const char* MEMBER_PREFIX = "/vornale/open/v1";

// Read once, at the first use.
const std::string& member_base();

// The base with every trailing "/" removed, the service prefix and the path.
std::string member_url(const std::string& base, const std::string& path);

}  // namespace vornale
