#pragma once
// Signing in to the vendor and calls that carry the session: the sign-in and balance requests, the re-login
// with the stored digest, and the authenticated call that signs in again once when the vendor answers 3030.
#include "commands/qlm_renew/qlm_account_store.hpp"
#include "commands/qlm_renew/qlm_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vornale {

inline constexpr std::int64_t QLM_DEFAULT_TOKEN_LIFETIME_MS = 604'800'000;  // 7 days

inline const std::string& qlm_no_account_error() {
  static const std::string text = qlm_error("NO_ACCOUNT", "尚未配置Quilmark账号");
  return text;
}

// A signed-in session: uname, uid, spid, token and tokenExpireAtMs set.
boost::asio::awaitable<Result<QlmAccount>> qlm_login_call(std::string uname, std::string digest, std::string vcode,
                                                          std::string vkey);

// The balance read with a fresh token; none on any failure or an empty balance.
boost::asio::awaitable<std::optional<std::string>> qlm_user_att_call(std::string token, std::string spid);

// The keyring off the io threads (the store answers within its own deadline).
boost::asio::awaitable<Result<std::optional<std::string>>> qlm_stored_digest_async(std::string uname);

// Signs in with a known digest, reads the balance, stores the row and answers the account as loaded.
boost::asio::awaitable<Result<QlmAccount>> qlm_sign_in_and_store(AliasDb& db, std::string uname, std::string digest,
                                                                 std::string vcode, std::string vkey,
                                                                 std::optional<std::string> digest_to_keep);

// Signs in again with the stored digest of the account.
boost::asio::awaitable<Result<QlmAccount>> qlm_session_relogin(AliasDb& db, QlmAccount account);

struct AuthedResult {
  VendorData data;
  QlmAccount account;  // the account the call was made with
};

// The action with the account's token, spid and lang set on top of `params`.
boost::asio::awaitable<Result<AuthedResult>> qlm_authed_call(AliasDb& db, std::string action, Json params);

// Loads the account; none fails with NO_ACCOUNT.
Result<QlmAccount> qlm_require_account(AliasDb& db);

}  // namespace vornale
