/*
 * Posts a request to the member service and reduces the outcome to parsed JSON or one error text.
 * Transport failures become text directly; answers that arrived go through account_reply, which
 * chooses by status and body.
 */
#include "commands/auth/account_api.hpp"

#include "commands/auth/member_base.hpp"
#include "commands/auth/member_transport.hpp"

namespace vornale {

// Parsing without exceptions marks bad input as discarded, so a 2xx answer with an HTML body
// succeeds with null.
Json reply_value(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::string reply_message(const Json& value) {
  if (value.is_object()) {
    if (auto it = value.find("msg"); it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return MEMBER_DEFAULT_FAILURE_TEXT;
}

Result<Json> account_reply(int status, std::string_view body) {
  Json value = reply_value(body);
  if (status >= 200 && status <= 299) return value;
  const std::string message = reply_message(value);
  if (value.is_object()) {
    // Only a whole number >= 0 counts (600.0, -1 and "600" do not), whatever the status; the reader keeps
    // non-negative whole numbers as unsigned.
    if (auto it = value.find("retryAfterSeconds"); it != value.end() && it->is_number_unsigned()) {
      // Status 429 with retryAfterSeconds 600 and msg "wait" gives "LOCKED|600|wait". This is
      // tested before 401, so a 401 carrying the field is also LOCKED.
      return fail("LOCKED|" + std::to_string(it->get<std::uint64_t>()) + "|" + message);
    }
  }
  if (status == 401) return fail("AUTH_EXPIRED|" + message);
  return fail(message);
}

boost::asio::awaitable<Result<Json>> account_api_post(std::string base, AccountRequest a) {
  MemberCall call{"POST", member_url(base, a.path), std::move(a.token), std::move(a.body)};
  auto op = member_send(std::move(call));
  auto answer = co_await std::move(op);
  if (auto* failed = std::get_if<MemberFailure>(&answer)) {
    // The prefix is added only if the client had been built; otherwise the text stands alone.
    co_return fail(failed->built ? MEMBER_UNREACHABLE_TEXT + failed->text : failed->text);
  }
  const auto& got = std::get<MemberAnswer>(answer);
  co_return account_reply(got.status, got.body);
}

}  // namespace vornale
