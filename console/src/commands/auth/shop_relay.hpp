#pragma once
// The shop relay: a page's request to the member service's shop, under base + "/vornale/open/v1/shop", sent
// as member requests are (member_transport.hpp). Only GET and POST, and only plain paths (letters, digits,
// "-", "_" and "." in segments, no "." or ".." segment) reach the service. Failures read "SHOP|<CODE>|…", a
// 401 "AUTH_EXPIRED|…" like the member account's.
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vornale {

struct ShopCall {
  std::string method;
  std::string path;  // below /shop, beginning with "/"
  std::optional<std::string> token;
  std::optional<Json> query;  // an object of strings, numbers and booleans (null values are left out)
  std::optional<Json> body;   // sent as JSON with POST
};

// The service URL for the call, or the SHOP|…| refusal; nothing is sent when this fails.
Result<std::pair<std::string, std::string>> shop_target(const std::string& base, const ShopCall& call);

boost::asio::awaitable<Result<Json>> cloud_member_request(std::string base, ShopCall call);

}  // namespace vornale
