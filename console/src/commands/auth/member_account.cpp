/*
 * Runs the member-account commands as coroutines that build a JSON body, post it to the configured
 * base and return the service's reply or its error text. Registration and sign-in store the member
 * id after a successful reply and before returning it, while sign-out clears it after the request
 * has ended. The database work is synchronous and goes through run_blocking.
 */
#include "commands/auth/member_account.hpp"

#include "commands/auth/account_api.hpp"
#include "commands/auth/auth_session.hpp"
#include "commands/auth/member_base.hpp"
#include "support/runtime.hpp"

#include <cstdio>

namespace vornale {

namespace {

boost::asio::awaitable<Result<Json>> post(AccountRequest request) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = account_api_post(member_base(), std::move(request));
  co_return co_await std::move(op);
}

// Takes references, so the caller must await it at once and keep both objects alive; its callers
// hold them in their own coroutine frames.
boost::asio::awaitable<void> record_member(AliasDb& db, const Json& reply) {
  auto work = [&db, &reply] { record_session_member(db, reply); };
  co_await run_blocking(work);
}

}  // namespace

boost::asio::awaitable<Result<Json>> auth_send_code(std::string target, std::string biz_type) {
  // A list of pairs that each start with a string becomes a JSON object, not an array of arrays.
  Json body = {{"target", target}, {"bizType", biz_type}};
  // With no token given, no token header is sent.
  AccountRequest request{"/auth/send-code", std::nullopt, std::move(body)};
  auto op = post(std::move(request));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<Json>> auth_register(std::shared_ptr<AliasDb> db, std::string target, std::string code,
                                                   std::string password, std::string invite_code) {
  Json body = {{"target", target}, {"code", code}, {"password", password}, {"inviteCode", invite_code}};
  AccountRequest request{"/auth/register", std::nullopt, std::move(body)};
  auto op = post(std::move(request));
  auto reply = co_await std::move(op);
  // Runs only on success. A failure to store the id is logged inside record_session_member and
  // does not change the reply.
  if (reply) co_await record_member(*db, *reply);
  co_return reply;
}

boost::asio::awaitable<Result<Json>> auth_login(std::shared_ptr<AliasDb> db, std::string target, std::string password) {
  std::fprintf(stderr, "[auth] login 请求: target=%s\n", target.c_str());
  Json body = {{"target", target}, {"password", password}};
  AccountRequest request{"/auth/login", std::nullopt, std::move(body)};
  auto op = post(std::move(request));
  auto reply = co_await std::move(op);
  // Returning here leaves a previously recorded member id in place.
  if (!reply) {
    std::fprintf(stderr, "[auth] login 云端失败: %s\n", reply.error().c_str());
    co_return reply;
  }
  // Points into `*reply`, which is not changed before the line is printed.
  const Json* member = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("memberId"); it != reply->end()) member = &*it;
  }
  // dump() writes JSON, so a string id appears with its quotes. A numeric 42 is printed too,
  // although record_session_member stores only strings.
  std::fprintf(stderr, "[auth] login 云端成功, memberId=%s\n", member ? member->dump().c_str() : "None");
  co_await record_member(*db, *reply);
  co_return reply;
}

boost::asio::awaitable<Result<Json>> auth_forgot(std::string target, std::string code, std::string new_password) {
  Json body = {{"target", target}, {"code", code}, {"newPassword", new_password}};
  AccountRequest request{"/auth/forgot", std::nullopt, std::move(body)};
  auto op = post(std::move(request));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<Json>> auth_logout(std::string token, std::shared_ptr<AliasDb> db) {
  // The outcome at the service does not matter: the local session ends either way.
  AccountRequest request{"/auth/logout", std::move(token), std::nullopt};
  auto op = post(std::move(request));
  // The local row is cleared only once this await ends, so a slow service delays it until the
  // request fails or times out.
  auto ignored = co_await std::move(op);
  (void)ignored;
  // Capturing by reference works because `db` is a parameter kept in this coroutine's frame until
  // run_blocking is done.
  auto work = [&db] { clear_session(*db); };
  co_await run_blocking(work);
  co_return Json(nullptr);
}

}  // namespace vornale
