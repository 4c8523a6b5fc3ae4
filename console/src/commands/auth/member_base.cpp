/*
 * Chooses the member service's base once per process and joins it with the service prefix and a
 * path.
 */
#include "commands/auth/member_base.hpp"

#include <cstdlib>

#ifndef VORNALE_MEMBER_BASE_DEFAULT
#define VORNALE_MEMBER_BASE_DEFAULT "https://member.vornale.example/backend/"
#endif

namespace vornale {

const std::string& member_base() {
  static const std::string base = [] {
    const char* env = std::getenv(MEMBER_BASE_ENV);
    // A variable that is set but empty counts as unset.
    return std::string(env && *env ? env : VORNALE_MEMBER_BASE_DEFAULT);
  }();
  return base;
}

// The path must bring its own leading "/": "x/backend//" with "/auth/login" gives
// "x/backend/vornale/open/v1/auth/login".
std::string member_url(const std::string& base, const std::string& path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + MEMBER_PREFIX + path;
}

}  // namespace vornale
