#pragma once
// The pages' HTTP relay: one request described by the page, performed through the shared client, answered as
// {status, contentType, text, bytesB64} whatever the status.
#include "commands/http_proxy/proxy_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace vornale {

inline constexpr std::chrono::milliseconds PROXY_DEFAULT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds PROXY_MIN_TIMEOUT{100};
inline constexpr std::chrono::milliseconds PROXY_MAX_TIMEOUT{120000};

std::chrono::milliseconds proxy_timeout(std::optional<std::uint64_t> timeout_ms);

// Whether a body with this Content-Type is handed back as text (json, text, xml, javascript, html).
bool proxy_body_is_text(std::string_view content_type);

// A media type "type/subtype" with optional "; name=value" parameters; the failure names what is wrong.
Result<void> check_media_type(std::string_view text);

boost::asio::awaitable<Result<Json>> proxy_http(ProxyRequest request);

}  // namespace vornale
