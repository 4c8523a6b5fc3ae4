#pragma once
// The vendor account row of the main database and the password digest in the keyring. The account is the row
// signed in last; each database operation is one statement under the lock, never held across a request.
#include "db/alias_db.hpp"
#include "dispatch/ordered_reply.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* QLM_KEYRING_SERVICE = "vornale-qlm";
inline constexpr const char* QLM_KEYRING_ACCOUNT_PREFIX = "pwd_md5:";

struct QlmAccount {
  std::string uname;
  std::string uid;
  std::string spid;
  std::string token;  // never leaves the console
  std::int64_t token_expire_at_ms = 0;
  std::string score;
  std::string last_login_at;
  std::string last_sync_at;
};

// The account: the row signed in last (the latest sign-in wins a tie within the same second).
Result<std::optional<QlmAccount>> qlm_account_load(AliasDb& db);

// Creates the row, or refreshes a signed-in row: new session values, the score only when `score` is a
// non-empty text, `last_login_at` now, and the row becomes the latest.
Result<void> qlm_account_upsert(AliasDb& db, const QlmAccount& signed_in, const std::optional<std::string>& score);

// One statement on the row of `uname`: "UPDATE qlm_account SET ..." with ?1 the user name and ?2 the value.
Result<void> qlm_account_update(AliasDb& db, const char* sql, const std::string& uname,
                                const std::optional<std::string>& value = std::nullopt);
Result<void> qlm_account_delete(AliasDb& db, const std::string& uname);

// uname, uid, spid, tokenExpireAtMs, score, lastLoginAt, lastSyncAt; no token.
OrderedJson qlm_account_to_json(const QlmAccount& account);

// The keyring entry's account name for a user name.
std::string qlm_keyring_account(const std::string& uname);
// The stored digest, or none (no entry or an empty secret). A keyring that cannot be read (a locked one among
// others) fails with "QLM|KEYRING|" + the store's text: reading it as "no digest" would ask the user for a
// password the keyring still holds.
Result<std::optional<std::string>> qlm_stored_digest(const std::string& uname);
// Stores the digest; fails with "QLM|KEYRING|保存凭据失败: " + the store's text.
Result<void> qlm_store_digest(const std::string& uname, const std::string& digest);
// Removes the digest (a missing one counts as removed); fails with "QLM|KEYRING|清除凭据失败: " + the text.
Result<void> qlm_remove_digest(const std::string& uname);

}  // namespace vornale
