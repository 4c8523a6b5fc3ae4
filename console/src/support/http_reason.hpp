#pragma once
// The standard reason phrase of an HTTP status code, from the registry rather than the server (HTTP/2 sends
// none, and a server's own text is not to be trusted).
#include <string>
#include <string_view>

namespace vornale {

// "Not Found" for 404; empty for a code with no registered phrase.
std::string_view http_reason_phrase(int status);

// "404 Not Found", or just the number when the code has no phrase.
std::string http_status_text(int status);

}  // namespace vornale
