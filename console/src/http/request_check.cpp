/*
 * Tests a request's method, URL scheme, headers and body sources in that order and returns at the
 * first failure, so later problems stay unreported. The checks keep no state, and nothing after
 * the URL's scheme is examined.
 */
#include "http/request_check.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vornale::http {

namespace {

bool is_tchar(unsigned char c) {
  // isalnum follows the C locale, so the bound keeps out high bytes that a locale may count as
  // letters.
  if (std::isalnum(c) && c < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only s is lowered, so prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_http_token(std::string_view s) {
  // all_of is true for an empty range, hence the separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_header_value(std::string_view s) {
  // Visible characters, spaces, tabs and bytes of non-ASCII text; no other control character.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool is_http_url(std::string_view url) { return starts_with_ci(url, "http://") || starts_with_ci(url, "https://"); }

Result<void> check_request(const Request& r) {
  if (!is_http_token(r.method)) return fail("invalid HTTP method");
  if (!is_http_url(r.url)) return fail("unsupported URL scheme (only http and https)");
  for (const auto& h : r.headers) {
    if (!is_http_token(h.name)) return fail("invalid HTTP header name");
    if (!is_header_value(h.value)) return fail("invalid HTTP header value for " + h.name);
  }
  // A present but empty body still counts: with one form part the sum is 2 and the request is
  // refused.
  const int bodies = (r.body ? 1 : 0) + (r.form.empty() ? 0 : 1) + (r.streamed_body ? 1 : 0);
  if (bodies > 1) return fail("a request has at most one body");
  return {};
}

}  // namespace vornale::http
