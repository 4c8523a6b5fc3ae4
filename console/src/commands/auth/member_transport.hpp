#pragma once
// One request to the member service, as every member and shop request is sent: its own client, the system
// proxy honoured, 15 s for the whole exchange, redirects followed only to https (a hop to http would carry a
// password or the token in clear), and no pooled connection.
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>
#include <string>

namespace vornale {

inline constexpr std::chrono::seconds MEMBER_TIMEOUT{15};

struct MemberCall {
  std::string method;
  std::string url;
  std::optional<std::string> token;  // sent as the header `token`, exactly as given
  std::optional<Json> body;          // sent as JSON; none: no body
};

struct MemberAnswer {
  int status = 0;
  std::string body;  // empty when it could not be read in full
};

// Fails with the client's text when the client cannot be built (`built` false) or nothing came back.
struct MemberFailure {
  bool built = true;
  std::string text;
};

boost::asio::awaitable<std::variant<MemberAnswer, MemberFailure>> member_send(MemberCall call);

}  // namespace vornale
