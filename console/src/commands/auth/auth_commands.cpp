// The member account's and the shop relay's command entries: each reads its arguments (in its handler's
// order) and states, then calls its handler. `baseUrl` is read like every argument but requests always go to
// the configured member base.
#include "commands/auth/member_account.hpp"
#include "commands/auth/member_base.hpp"
#include "commands/auth/shop_relay.hpp"
#include "commands/families.hpp"

#include <array>

namespace vornale {

namespace {

// Every row in ROWS passes this same value.
constexpr std::uint8_t ACCOUNTS_AND_SERVICES = 11;

// Named first: g++ 12 destroys temporaries of a co_await expression twice.
#define AWAIT_REPLY(call)        \
  auto op = call;                \
  co_return co_await std::move(op)

// `a` is held by reference across the suspension, so the caller must keep the Args alive until the
// coroutine finishes.
boost::asio::awaitable<Reply> auth_send_code_entry(Args& a) {
  // The value is dropped on purpose; the call stays so that baseUrl is still read as an argument.
  a.get<std::string>("baseUrl");
  auto target = a.get<std::string>("target");
  auto biz = a.get<std::string>("bizType");
  if (!a.ok()) co_return a.failure();
  // AWAIT_REPLY expands to two statements and declares `op`, so it must come last, once per scope,
  // and not as the body of an if without braces.
  AWAIT_REPLY(auth_send_code(std::move(*target), std::move(*biz)));
}

boost::asio::awaitable<Reply> auth_register_entry(Args& a) {
  a.get<std::string>("baseUrl");
  // The state is read between baseUrl and target; keep the order of reads in line with the
  // handler's.
  auto db = a.state<AliasDb>("db");
  auto target = a.get<std::string>("target");
  auto code = a.get<std::string>("code");
  auto password = a.get<std::string>("password");
  auto invite = a.get<std::string>("inviteCode");
  if (!a.ok()) co_return a.failure();
  // The shared pointer and the strings are moved into the handler's own parameters, so the handler
  // owns them while the request is in flight.
  AWAIT_REPLY(auth_register(std::move(db), std::move(*target), std::move(*code), std::move(*password),
                            std::move(*invite)));
}

boost::asio::awaitable<Reply> auth_login_entry(Args& a) {
  a.get<std::string>("baseUrl");
  auto db = a.state<AliasDb>("db");
  auto target = a.get<std::string>("target");
  auto password = a.get<std::string>("password");
  if (!a.ok()) co_return a.failure();
  // auth_login records the member id itself after a successful reply, so nothing is left to do
  // with the database here.
  AWAIT_REPLY(auth_login(std::move(db), std::move(*target), std::move(*password)));
}

boost::asio::awaitable<Reply> auth_forgot_entry(Args& a) {
  a.get<std::string>("baseUrl");
  auto target = a.get<std::string>("target");
  auto code = a.get<std::string>("code");
  // The page's key is newPassword here, not password as in registration and sign-in.
  auto password = a.get<std::string>("newPassword");
  if (!a.ok()) co_return a.failure();
  AWAIT_REPLY(auth_forgot(std::move(*target), std::move(*code), std::move(*password)));
}

// Here the token is read before the database state, the reverse of sign-in and registration,
// matching the parameter order of auth_logout.
boost::asio::awaitable<Reply> auth_logout_entry(Args& a) {
  a.get<std::string>("baseUrl");
  auto token = a.get<std::string>("token");
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  AWAIT_REPLY(auth_logout(std::move(*token), std::move(db)));
}

boost::asio::awaitable<Reply> cloud_member_request_entry(Args& a) {
  a.get<std::string>("baseUrl");
  ShopCall call;
  auto method = a.get<std::string>("method");
  auto path = a.get<std::string>("path");
  // Token, query and body may each be left out; method and path are read with the plain get.
  auto token = a.get_optional<std::string>("token");
  auto query = a.get_optional<Json>("query");
  auto body = a.get_optional<Json>("body");
  if (!a.ok()) co_return a.failure();
  // The call is filled only after a.ok(), because dereferencing the read results before that check
  // would not be valid.
  call.method = std::move(*method);
  call.path = std::move(*path);
  call.token = std::move(*token);
  call.query = std::move(*query);
  call.body = std::move(*body);
  // The base is passed explicitly from member_base(); the baseUrl read above has no influence on
  // where the request goes.
  AWAIT_REPLY(cloud_member_request(member_base(), std::move(call)));
}

#undef AWAIT_REPLY

// These entries are coroutines returning an awaitable Reply, so they are listed with
// async_command.
constexpr std::array ROWS = {
    async_command("auth_send_code", ACCOUNTS_AND_SERVICES, auth_send_code_entry),
    async_command("auth_register", ACCOUNTS_AND_SERVICES, auth_register_entry),
    async_command("auth_login", ACCOUNTS_AND_SERVICES, auth_login_entry),
    async_command("auth_forgot", ACCOUNTS_AND_SERVICES, auth_forgot_entry),
    async_command("auth_logout", ACCOUNTS_AND_SERVICES, auth_logout_entry),
    async_command("cloud_member_request", ACCOUNTS_AND_SERVICES, cloud_member_request_entry),
};

}  // namespace

std::span<const CommandRow> auth_commands() { return ROWS; }

}  // namespace vornale
