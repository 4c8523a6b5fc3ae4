#pragma once
// The one request function of the member account: POST JSON to base + "/vornale/open/v1" + path (sent as
// member_transport.hpp says) and turn the answer into the reply (any 2xx) or an error text the pages parse
// ("LOCKED|600|…", "AUTH_EXPIRED|…").
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* MEMBER_UNREACHABLE_TEXT = "无法连接云后台: ";
inline constexpr const char* MEMBER_DEFAULT_FAILURE_TEXT = "请求失败";

struct AccountRequest {
  std::string path;
  std::optional<std::string> token;  // sent as the header `token`, exactly as given
  std::optional<Json> body;          // sent as JSON; none: no body
};

// A reply body as JSON: null when empty or not JSON.
Json reply_value(std::string_view body);
// The message of a failed reply: its top-level string `msg` (also when empty), else "请求失败".
std::string reply_message(const Json& value);

// The reply for an answer that arrived: 2xx gives the parsed body (null when empty or not JSON); otherwise
// "LOCKED|<n>|msg" (an integer retryAfterSeconds >= 0), "AUTH_EXPIRED|msg" (401) or msg.
Result<Json> account_reply(int status, std::string_view body);

boost::asio::awaitable<Result<Json>> account_api_post(std::string base, AccountRequest request);

}  // namespace vornale
