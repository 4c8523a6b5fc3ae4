#pragma once
// The opener's default URL scope: web, mail and telephone links only.
#include <string_view>

namespace vornale {

bool opener_allows_url(std::string_view url);

}  // namespace vornale
