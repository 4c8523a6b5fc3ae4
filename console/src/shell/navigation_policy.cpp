/*
 * Decides where a top-level page may go by comparing the URL's origin with the application's, then
 * asking the opener's scheme rule.
 */
#include "shell/navigation_policy.hpp"

#include "shell/opener_scope.hpp"

namespace vornale {

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  // Without a path, query or fragment this is npos, and substr keeps the whole URL.
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

bool url_host_is(std::string_view url, std::string_view host) {
  const std::string origin = origin_of(url);
  // The authority includes a port, so "localhost:80" does not equal "localhost".
  const auto authority = std::string_view(origin).substr(origin.empty() ? 0 : origin.find("://") + 3);
  return !origin.empty() && authority == host;
}

NavigationVerdict top_level_navigation_verdict(std::string_view url, std::string_view app_origin) {
  const std::string origin = origin_of(url);
  // Tested before the opener, which would send an http application origin outside.
  if (!origin.empty() && origin == app_origin) return NavigationVerdict::STAY;
  if (opener_allows_url(url)) return NavigationVerdict::OPEN_EXTERNALLY;
  return NavigationVerdict::REFUSE;
}

}  // namespace vornale
