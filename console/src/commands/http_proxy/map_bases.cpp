/*
 * Picks the script and web addresses of the map service, using one environment value for both when
 * it passes an address check.
 */
#include "commands/http_proxy/map_bases.hpp"

#include <cstdlib>
#include <regex>
#include <string>

namespace vornale {

namespace {

constexpr const char* MAP_SCRIPT_BASE = "https://webapi.amap.com";
constexpr const char* MAP_WEB_BASE = "https://restapi.amap.com";

}  // namespace

Json map_bases_for(const char* env) {
  std::string base = env ? env : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  static const std::regex HTTP_BASE(R"(^https?://[^/\s]+(/\S*)?$)");
  if (!base.empty() && std::regex_match(base, HTTP_BASE)) return Json{{"script", base}, {"web", base}};
  return Json{{"script", MAP_SCRIPT_BASE}, {"web", MAP_WEB_BASE}};
}

Json map_bases() {
  static const Json bases = map_bases_for(std::getenv(MAP_BASE_ENV));
  return bases;
}

}  // namespace vornale
