#pragma once
// What the client refuses before anything is sent: a method that is not an HTTP token, a URL that is not http
// or https, a header name that is not a token, or a header value with control characters (libcurl would send
// a value holding CR/LF as an extra header line).
#include "http/http_client.hpp"

#include <string_view>

namespace vornale::http {

bool is_http_token(std::string_view s);
bool is_header_value(std::string_view s);
// "http://..." or "https://..." (scheme in any letter case).
bool is_http_url(std::string_view url);

// The first problem of a request, or nothing. Texts name the header but never show a value.
Result<void> check_request(const Request& r);

}  // namespace vornale::http
