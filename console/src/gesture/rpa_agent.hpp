#pragma once
// The boxes' automation agent as the gesture engine calls it: POST http://{host}:8000{path} with a compact JSON
// object (its keys in byte order, "name" the instance), and a reply envelope {code, message, data}. Every
// failure is a text for the caller's log; nothing is retried or logged here.
#include "http/http_client.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vornale {

inline constexpr std::uint16_t RPA_AGENT_PORT = 8000;
// A reply body larger than this fails as a failed read.
inline constexpr std::size_t RPA_REPLY_LIMIT = 4 * 1024 * 1024;
inline constexpr const char* RPA_REPLY_TOO_LARGE_TEXT = "response body larger than 4 MiB";

// Whether text is a bare host: a dotted IPv4 address, a bracketed IPv6 address or a DNS name. Anything else
// (a port, a path, user info, a query) would send the call elsewhere.
bool rpa_agent_host_ok(const std::string& host);

// The reply's data (null when it has none), or the failure text.
boost::asio::awaitable<Result<Json>> rpa_agent_post(http::Client& client, std::string host_ip, std::string machine,
                                                    std::string path, Json params);

// The envelope's verdict on one reply body (the part after the transport).
Result<Json> rpa_agent_judge(const std::string& path, const std::string& body);
// Drops code points below 32 and 127-159 (keep_line_feed keeps 10); other bytes stay as they are.
std::string rpa_agent_clean(const std::string& text, bool keep_line_feed);

boost::asio::awaitable<Result<bool>> rpa_agent_is_screen_on(http::Client& client, std::string host_ip,
                                                            std::string machine);

// The size in the output of "wm size" (the override before the physical one), or nothing.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_wm_size(const std::string& output);

}  // namespace vornale
