/*
 * Allows a URL by its scheme alone: the text before the first colon must be in the list.
 */
#include "shell/opener_scope.hpp"

#include <string>

namespace vornale {

namespace {
constexpr std::string_view OPENER_SCHEMES[] = {"http", "https", "mailto", "tel"};
}

bool opener_allows_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  // Schemes ignore case, so "HTTPS:" has to match "https".
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view s : OPENER_SCHEMES) {
    if (scheme == s) return true;
  }
  return false;
}

}  // namespace vornale
