/*
 * Sends one member call over HTTP and returns either the answer's status and body or a failure
 * text. A client is created for each call, and any HTTP status counts as an answer, leaving its
 * meaning to the caller.
 */
#include "commands/auth/member_transport.hpp"

#include "http/http_client.hpp"

namespace vornale {

boost::asio::awaitable<std::variant<MemberAnswer, MemberFailure>> member_send(MemberCall call) {
  http::ClientSettings settings;
  settings.proxy = http::Proxy::SYSTEM;
  settings.connect_timeout.reset();  // one deadline for the whole exchange
  settings.timeout = MEMBER_TIMEOUT;
  auto client = http::Client::create(settings);
  // The false flag says that no client existed, which lets account_api_post leave out its
  // "unreachable" prefix.
  if (!client) co_return MemberFailure{false, client.error()};

  http::Request req;
  req.method = std::move(call.method);
  req.url = std::move(call.url);
  req.https_redirects_only = true;
  req.fresh_connection = true;
  // Without a body, no Content-Type is sent either.
  if (call.body) {
    req.body = call.body->dump();
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (call.token) req.headers.push_back({"token", *call.token});

  auto started = (*client)->start(std::move(req));
  if (!started) co_return MemberFailure{true, started.error()};
  // Owned by this frame, so the exchange outlives both awaits below.
  std::unique_ptr<http::Exchange> exchange = std::move(*started);
  auto head = co_await exchange->head();
  if (!head) co_return MemberFailure{true, head.error()};
  auto body = co_await exchange->read_all();
  // A body cut off (the deadline included) reads as empty.
  co_return MemberAnswer{head->status, body ? std::move(*body) : std::string()};
}

}  // namespace vornale
