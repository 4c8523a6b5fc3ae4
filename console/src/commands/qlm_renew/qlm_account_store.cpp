/*
 * Keeps an account in two places, its session values in a database row and its password digest in
 * the keyring, tied together only by the user name. The database functions each take the lock,
 * prepare one statement, run it and let the lock go on return. The keyring functions turn the
 * store's errors into coded ones that callers can pass on as they are. Nothing updates both places
 * in one step, so a caller that changes both must choose the order itself.
 */
#include "commands/qlm_renew/qlm_account_store.hpp"

#include "commands/qlm_renew/qlm_values.hpp"
#include "secrets/credential_store.hpp"

namespace vornale {

namespace {

// Rows of earlier accounts stay in the table; only the first in this order is returned. The column
// order is tied to the indexes 0 to 7 read in qlm_account_load, so change both together.
constexpr const char* SELECT_ACCOUNT =
    "SELECT uname, uid, spid, token, token_expire_at_ms, score, last_login_at, last_sync_at FROM qlm_account "
    "ORDER BY last_login_at DESC, rowid DESC LIMIT 1";

// A sign-in moves the row to the end of the rowid order, so that it wins a tie on last_login_at.
constexpr const char* UPSERT_ACCOUNT =
    "INSERT INTO qlm_account (uname, uid, spid, token, token_expire_at_ms, score) "
    "VALUES (?1, ?2, ?3, ?4, ?5, COALESCE(?6, '')) "
    "ON CONFLICT(uname) DO UPDATE SET uid = excluded.uid, spid = excluded.spid, token = excluded.token, "
    "token_expire_at_ms = excluded.token_expire_at_ms, "
    "score = CASE WHEN excluded.score = '' THEN qlm_account.score ELSE excluded.score END, "
    "last_login_at = datetime('now', 'localtime'), "
    "rowid = (SELECT MAX(rowid) + 1 FROM qlm_account)";

}  // namespace

Result<std::optional<QlmAccount>> qlm_account_load(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto stmt = (*lock)->prepare(SELECT_ACCOUNT);
  if (!stmt) return stmt.failure();
  auto row = stmt->step();
  if (!row) return row.failure();
  // No row is a success with an empty optional, so callers can tell "nobody signed in" from a
  // database error.
  if (!*row) return std::optional<QlmAccount>();
  QlmAccount a;
  a.uname = stmt->text(0);
  a.uid = stmt->text(1);
  a.spid = stmt->text(2);
  a.token = stmt->text(3);
  a.token_expire_at_ms = stmt->integer(4);
  a.score = stmt->text(5);
  a.last_login_at = stmt->text(6);
  a.last_sync_at = stmt->text(7);
  return std::optional<QlmAccount>(std::move(a));
}

Result<void> qlm_account_upsert(AliasDb& db, const QlmAccount& s, const std::optional<std::string>& score) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto stmt = (*lock)->prepare(UPSERT_ACCOUNT);
  if (!stmt) return stmt.failure();
  // The score takes two steps in the SQL: COALESCE turns NULL into '', and on a conflict '' keeps
  // the stored score. With "12.50" stored, a sign-in without a score leaves "12.50", and one with
  // "8" replaces it.
  return stmt->bind(1, s.uname).bind(2, s.uid).bind(3, s.spid).bind(4, s.token).bind(5, s.token_expire_at_ms)
      .bind(6, score)
      .run();
}

Result<void> qlm_account_update(AliasDb& db, const char* sql, const std::string& uname,
                                const std::optional<std::string>& value) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto stmt = (*lock)->prepare(sql);
  if (!stmt) return stmt.failure();
  stmt->bind(1, uname);
  // Without a value ?2 stays unbound, which SQLite reads as NULL. Pass a value whenever the
  // statement names ?2, or the column is overwritten with NULL.
  if (value) stmt->bind(2, *value);
  return stmt->run();
}

Result<void> qlm_account_delete(AliasDb& db, const std::string& uname) {
  // Fits the shared helper because the statement uses ?1 alone. A DELETE that matches no row is
  // not an error in SQL.
  return qlm_account_update(db, "DELETE FROM qlm_account WHERE uname = ?1", uname);
}

OrderedJson qlm_account_to_json(const QlmAccount& a) {
  OrderedJson j = OrderedJson::object();
  j["uname"] = a.uname;
  j["uid"] = a.uid;
  j["spid"] = a.spid;
  j["tokenExpireAtMs"] = a.token_expire_at_ms;
  j["score"] = a.score;
  j["lastLoginAt"] = a.last_login_at;
  j["lastSyncAt"] = a.last_sync_at;
  return j;
}

// The user name "anna" gives "pwd_md5:anna". Reading, storing and removing all build the name
// here; with another prefix the digests already stored would no longer be found.
std::string qlm_keyring_account(const std::string& uname) { return QLM_KEYRING_ACCOUNT_PREFIX + uname; }

Result<std::optional<std::string>> qlm_stored_digest(const std::string& uname) {
  auto secret = credential_read(QLM_KEYRING_SERVICE, qlm_keyring_account(uname));
  if (!secret) return fail(qlm_error("KEYRING", secret.error()));
  if (!*secret || (*secret)->empty()) return std::optional<std::string>();
  return std::move(*secret);
}

Result<void> qlm_store_digest(const std::string& uname, const std::string& digest) {
  auto done = credential_write(QLM_KEYRING_SERVICE, qlm_keyring_account(uname), digest);
  if (!done) return fail(qlm_error("KEYRING", "保存凭据失败: " + done.error()));
  return {};
}

Result<void> qlm_remove_digest(const std::string& uname) {
  auto done = credential_remove(QLM_KEYRING_SERVICE, qlm_keyring_account(uname));
  if (!done) return fail(qlm_error("KEYRING", "清除凭据失败: " + done.error()));
  return {};
}

}  // namespace vornale
