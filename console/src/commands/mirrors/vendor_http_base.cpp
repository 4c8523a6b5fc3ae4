/*
 * Picks the vendor base address from the environment or the build default, an empty variable
 * counting as unset, and strips trailing slashes so paths can be appended.
 */
#include "commands/mirrors/vendor_http_base.hpp"

#include <cstdlib>

#ifndef VORNALE_VENDOR_HTTP_BASE_DEFAULT
#define VORNALE_VENDOR_HTTP_BASE_DEFAULT "http://vendor.vornale.example"
#endif

namespace vornale {

std::string vendor_http_base() {
  const char* env = std::getenv(VENDOR_HTTP_BASE_ENV);
  std::string base = env && *env ? env : VORNALE_VENDOR_HTTP_BASE_DEFAULT;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace vornale
