/*
 * Keeps a vendor session usable across calls. An authenticated call loads the stored account and
 * sends its token; if the vendor reports the session expired, the stored digest is used to sign in
 * again, the new row is saved and the call is repeated with the new token. Failures travel back as
 * Result values, except for the balance, whose absence is tolerated. The AliasDb reference is held
 * across suspension points, so the database must outlive these coroutines.
 */
#include "commands/qlm_renew/qlm_session.hpp"

#include "support/runtime.hpp"

namespace vornale {

boost::asio::awaitable<Result<QlmAccount>> qlm_login_call(std::string uname, std::string digest, std::string vcode,
                                                          std::string vkey) {
  // uname is copied here while the other arguments are moved, because it is needed again for the
  // account below.
  Json params = {{"uname", uname}, {"pwd", std::move(digest)}, {"spid", "0"},
                 {"vcode", std::move(vcode)}, {"vkey", std::move(vkey)}, {"lang", QLM_LANG}};
  auto call = qlm_api_call("login", std::move(params));
  Result<VendorData> reply = co_await std::move(call);
  if (!reply) co_return reply.failure();
  const Json& data = reply->data;
  QlmAccount a;
  a.token = qlm_value_text(data, "token");
  // A reply that counts as successful is still refused when its token is missing, null or empty,
  // since no later call could be authenticated with it.
  if (a.token.empty()) co_return fail(qlm_error("NO_TOKEN", "登录成功但未返回 token"));
  a.uname = std::move(uname);
  a.uid = qlm_value_text(data, "uid");
  a.spid = qlm_value_text(data, "spid");
  // stime is taken as seconds: 7200 becomes 7,200,000 ms. Missing, unreadable, zero or negative
  // values keep the default lifetime.
  const std::int64_t stime = qlm_value_int(data, "stime");
  std::int64_t lifetime = QLM_DEFAULT_TOKEN_LIFETIME_MS;
  if (stime > 0) {
    // The builtin leaves a wrapped product behind on overflow, so the lifetime is replaced by the
    // maximum; the saturating add then holds the expiry at that maximum instead of letting it turn
    // negative.
    if (__builtin_mul_overflow(stime, std::int64_t{1000}, &lifetime)) lifetime = INT64_MAX;
  }
  a.token_expire_at_ms = qlm_saturating_add(qlm_now_ms(), lifetime);
  co_return a;
}

boost::asio::awaitable<std::optional<std::string>> qlm_user_att_call(std::string token, std::string spid) {
  Json params = {{"token", std::move(token)}, {"spid", std::move(spid)}, {"lang", QLM_LANG}};
  auto call = qlm_api_call("get_user_att", std::move(params));
  Result<VendorData> reply = co_await std::move(call);
  if (!reply) co_return std::nullopt;
  std::string score = qlm_value_text(reply->data, "score");
  if (score.empty()) co_return std::nullopt;
  co_return score;
}

boost::asio::awaitable<Result<std::optional<std::string>>> qlm_stored_digest_async(std::string uname) {
  // The job owns its copy of the name, so it doesn't depend on this coroutine's parameter while it
  // runs.
  auto job = run_blocking([uname = std::move(uname)] { return qlm_stored_digest(uname); });
  co_return co_await std::move(job);
}

Result<QlmAccount> qlm_require_account(AliasDb& db) {
  auto loaded = qlm_account_load(db);
  if (!loaded) return loaded.failure();
  // Two layers are checked: the outer one is a failed load, the inner one a load that worked but
  // found no account.
  if (!*loaded) return fail(qlm_no_account_error());
  return std::move(**loaded);
}

boost::asio::awaitable<Result<QlmAccount>> qlm_sign_in_and_store(AliasDb& db, std::string uname, std::string digest,
                                                                 std::string vcode, std::string vkey,
                                                                 std::optional<std::string> digest_to_keep) {
  auto login = qlm_login_call(std::move(uname), std::move(digest), std::move(vcode), std::move(vkey));
  Result<QlmAccount> session = co_await std::move(login);
  if (!session) co_return session.failure();
  // The balance needs the token just issued, so it can only be read after the sign-in. A missing
  // score doesn't stop the account from being stored.
  auto att = qlm_user_att_call(session->token, session->spid);
  std::optional<std::string> score = co_await std::move(att);
  // The digest is stored before the row is written, so a failure here returns with the account row
  // untouched. A re-login passes none, as its digest has just come from the store.
  if (digest_to_keep) {
    auto store = run_blocking([u = session->uname, d = std::move(*digest_to_keep)] { return qlm_store_digest(u, d); });
    Result<void> stored = co_await std::move(store);
    if (!stored) co_return stored.failure();
  }
  if (auto done = qlm_account_upsert(db, *session, score); !done) co_return done.failure();
  co_return qlm_require_account(db);
}

boost::asio::awaitable<Result<QlmAccount>> qlm_session_relogin(AliasDb& db, QlmAccount account) {
  auto read = qlm_stored_digest_async(account.uname);
  Result<std::optional<std::string>> digest = co_await std::move(read);
  if (!digest) co_return digest.failure();
  if (!*digest) co_return fail(qlm_error("NO_CREDENTIAL", "登录已失效，请重新输入密码"));
  // A re-login has no user to answer a verification prompt, so vcode and vkey go out empty. The
  // fresh session is also written to the database, where later calls will load it.
  auto again = qlm_sign_in_and_store(db, account.uname, std::move(**digest), "", "", std::nullopt);
  co_return co_await std::move(again);
}

namespace {

Json with_session(Json params, const QlmAccount& a) {
  // Anything but an object, null included, is replaced by an empty object, because the assignments
  // by key below need one. Values the caller set for these three keys are overwritten.
  if (!params.is_object()) params = Json::object();
  params["token"] = a.token;
  params["spid"] = a.spid;
  params["lang"] = QLM_LANG;
  return params;
}

}  // namespace

boost::asio::awaitable<Result<AuthedResult>> qlm_authed_call(AliasDb& db, std::string action, Json params) {
  Result<QlmAccount> account = qlm_require_account(db);
  if (!account) co_return account.failure();
  // params is copied here because the retry may need it again; the second call can move it.
  auto first = qlm_api_call(action, with_session(params, *account));
  Result<VendorData> reply = co_await std::move(first);
  if (!reply && qlm_is_session_expired(reply.error())) {
    auto relogin = qlm_session_relogin(db, *account);
    Result<QlmAccount> fresh = co_await std::move(relogin);
    if (!fresh) co_return fresh.failure();
    auto second = qlm_api_call(action, with_session(std::move(params), *fresh));
    Result<VendorData> again = co_await std::move(second);
    // A second failure is returned as it is, even another expiry, so one call signs in again at
    // most once.
    if (!again) co_return again.failure();
    // The fresh account goes back with the data, so the caller continues with the token that
    // worked and not the expired one.
    co_return AuthedResult{std::move(*again), std::move(*fresh)};
  }
  if (!reply) co_return reply.failure();
  co_return AuthedResult{std::move(*reply), std::move(*account)};
}

}  // namespace vornale
