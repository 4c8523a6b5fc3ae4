#pragma once
// Where a window's top-level page may go: only the application's own origin stays in the window; web, mail
// and telephone links go to the system's handler (through the opener's rules); anything else is refused.
#include <string>
#include <string_view>

namespace vornale {

// "scheme://host[:port]" of an absolute URL, or empty when the URL has no authority.
std::string origin_of(std::string_view url);

// Whether a URL's host is exactly `host` (the asset file-source URL answers only "localhost").
bool url_host_is(std::string_view url, std::string_view host);

enum class NavigationVerdict { STAY, OPEN_EXTERNALLY, REFUSE };

NavigationVerdict top_level_navigation_verdict(std::string_view url, std::string_view app_origin);

}  // namespace vornale
