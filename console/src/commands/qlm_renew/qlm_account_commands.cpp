/*
 * Joins the account row in the database, the password digest in the keyring and the vendor's web
 * API into the account commands. Each entry reads its arguments first and returns the collected
 * failure before it touches anything else. Login turns the typed password into a digest and passes
 * that to the session code; signing in again starts from the digest in the keyring, so it works
 * only while one is kept. Requests are awaited, while the account row is read and written with
 * plain calls between them.
 */
#include "commands/qlm_renew/qlm_account_commands.hpp"

#include "commands/qlm_renew/qlm_session.hpp"
#include "db/text_trim.hpp"
#include "support/runtime.hpp"

#include <openssl/evp.h>

#include <exception>

namespace vornale {

namespace {

Reply account_reply(const QlmAccount& a) { return ordered_reply(qlm_account_to_json(a)); }

}  // namespace

std::string qlm_password_digest(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 16 for MD5, so the loop below writes 32 digits; the buffer itself has room for the
  // largest digest OpenSSL knows.
  EVP_Digest(password.data(), password.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3F becomes "3f".
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 0x0F]);
  }
  return out;
}

boost::asio::awaitable<Reply> qlm_account_get_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  auto loaded = qlm_account_load(*db);
  if (!loaded) co_return loaded.failure();
  bool has_credential = false;
  // The outer test was on the read, this one is on the row. With no account the keyring is not
  // asked, and the reply is a null account with hasCredential false.
  if (*loaded) {
    try {
      auto read = qlm_stored_digest_async((*loaded)->uname);
      // A probe only: a keyring that cannot be read shows as no digest at hand; signing in again reports why.
      const Result<std::optional<std::string>> digest = co_await std::move(read);
      has_credential = digest && digest->has_value();
    } catch (const std::exception&) {
      co_return fail(QLM_CREDENTIAL_STATE_FAILED_TEXT);
    }
  }
  OrderedJson out = OrderedJson::object();
  out["account"] = *loaded ? qlm_account_to_json(**loaded) : OrderedJson(nullptr);
  out["hasCredential"] = has_credential;
  co_return ordered_reply(out);
}

boost::asio::awaitable<Reply> qlm_account_login_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto uname = a.get<std::string>("uname");
  auto pwd = a.get<std::string>("pwd");
  auto vcode = a.get_optional<std::string>("vcode");
  auto vkey = a.get_optional<std::string>("vkey");
  if (!a.ok()) co_return a.failure();
  const std::string name(trim_unicode_space(*uname));
  // Only the name is trimmed; a password made of spaces counts as given. The test has to come
  // before the digest is made, because even an empty password has a digest of 32 digits.
  if (name.empty() || pwd->empty()) co_return fail(qlm_error("3001", "账号与密码都要填"));
  std::string digest = qlm_password_digest(*pwd);
  auto sign_in = qlm_sign_in_and_store(*db, name, digest, vcode->value_or(""), vkey->value_or(""), digest);
  Result<QlmAccount> account = co_await std::move(sign_in);
  if (!account) co_return account.failure();
  co_return account_reply(*account);
}

boost::asio::awaitable<Reply> qlm_account_relogin_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  Result<QlmAccount> account = qlm_require_account(*db);
  if (!account) co_return account.failure();
  auto read = qlm_stored_digest_async(account->uname);
  Result<std::optional<std::string>> digest = co_await std::move(read);
  if (!digest) co_return digest.failure();
  // The keyring was readable but holds no digest for this user; an unreadable keyring has already
  // left with its own error on the line before.
  if (!*digest) co_return fail(qlm_error("NO_CREDENTIAL", "本机没有保存凭据，请重新输入密码"));
  // The digest is moved out here, so it must not be read afterwards.
  auto sign_in = qlm_sign_in_and_store(*db, account->uname, std::move(**digest), "", "", std::nullopt);
  Result<QlmAccount> fresh = co_await std::move(sign_in);
  if (!fresh) co_return fresh.failure();
  co_return account_reply(*fresh);
}

Reply qlm_account_clear_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  auto loaded = qlm_account_load(*db);
  if (!loaded) return loaded.failure();
  // With no account there is nothing to forget, which counts as success, so the command can be
  // repeated.
  if (!*loaded) return Json(nullptr);
  const std::string uname = (*loaded)->uname;
  // The digest goes first because its keyring entry is found through the row's user name. If this
  // fails, the row is still there and the command can be run again; the other order could leave a
  // digest that no row leads to.
  if (auto removed = qlm_remove_digest(uname); !removed) return removed.failure();
  if (auto deleted = qlm_account_delete(*db, uname); !deleted) return deleted.failure();
  return Json(nullptr);
}

boost::asio::awaitable<Reply> qlm_account_score_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  auto call = qlm_authed_call(*db, "get_user_att", Json::object());
  Result<AuthedResult> r = co_await std::move(call);
  if (!r) co_return r.failure();
  const std::string score = qlm_value_text(r->data.data, "score");
  // The balance is stored before it is returned, so a failed write fails the command even though
  // the vendor has answered.
  auto done = qlm_account_update(*db, "UPDATE qlm_account SET score = ?2 WHERE uname = ?1", r->account.uname, score);
  if (!done) co_return done.failure();
  co_return Json(score);
}

boost::asio::awaitable<Reply> qlm_send_vcode_entry(Args& a) {
  auto phone = a.get<std::string>("phone");
  if (!a.ok()) co_return a.failure();
  // Needs no stored account, so it can run before the first sign-in. The vkey it returns is what
  // the login command accepts beside the SMS code.
  Json params = {{"act", "com"}, {"phone", std::string(trim_unicode_space(*phone))}};
  auto call = qlm_api_call("get_phone_vcode", std::move(params));
  Result<VendorData> r = co_await std::move(call);
  if (!r) co_return r.failure();
  co_return Json(qlm_value_text(r->data, "vkey"));
}

}  // namespace vornale
