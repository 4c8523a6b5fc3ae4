/*
 * Reads proxy passwords from the credential store and moves passwords into it, either from the
 * entry with the empty id or from the clear-text column. A move holds the write mutex from its
 * first change to its end, while the database lock is taken and released around single steps and
 * is not held during a store call. Because the database can change between those steps, each row
 * is checked again before it is moved.
 */
#include "commands/vpc/vpc_credentials.hpp"

#include "commands/vpc/vpc_password_index.hpp"
#include "db/row_read.hpp"
#include "secrets/credential_store.hpp"

#include <cstdint>
#include <vector>

namespace vornale {

// The mutex is not recursive: a thread that has a live VpcPasswordWrites already holds it and must
// not lock it again.
std::mutex& vpc_password_write_mutex() {
  static std::mutex m;
  return m;
}

Result<void> vpc_store_reachable() { return credential_store_reachable(VPC_CREDENTIAL_SERVICE); }

Result<std::optional<std::string>> vpc_password_read(const std::string& id) {
  return credential_read(VPC_CREDENTIAL_SERVICE, id);
}

Result<std::unordered_map<std::string, std::string>> vpc_password_read_all() {
  return credential_read_service(VPC_CREDENTIAL_SERVICE);
}

void vpc_adopt_empty_id_password(const std::string& new_id, std::ostream& err) {
  std::lock_guard l(vpc_password_write_mutex());
  auto entry = credential_read(VPC_CREDENTIAL_SERVICE, "");
  Result<void> moved;
  // The first step that fails ends the chain and is reported below. The index goes first because
  // it may still list the password under the empty id. Writing before removing means a failure can
  // leave two entries but not lose the password.
  if (!entry) moved = entry.failure();
  else if (!entry->has_value()) return;
  else if (auto dropped = vpc_password_index_drop(); !dropped) moved = dropped;
  else if (auto w = credential_write(VPC_CREDENTIAL_SERVICE, new_id, **entry); !w) moved = w;
  else moved = credential_remove(VPC_CREDENTIAL_SERVICE, "");
  if (!moved) err << "[vpc] could not move the password of the proxy record without id to " << new_id << ": "
                  << moved.error() << "\n";
}

namespace {

struct ClearPassword {
  std::int64_t rowid;
  std::string id;
  std::string password;
};

// Copies the rows out so that the lock is free again before the store is called. Rows are taken
// whatever their del_flag; those with a null id have no account name to store under and stay.
Result<std::vector<ClearPassword>> clear_passwords(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare(
      "SELECT rowid, id, password FROM qz_vpc WHERE id IS NOT NULL AND password IS NOT NULL AND password <> ''");
  if (!st) return st.failure();
  std::vector<ClearPassword> rows;
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    rows.push_back({st->integer(0), st->text(1), st->text(2)});
    return {};
  });
  if (!rows_read) return rows_read.failure();
  return rows;
}

// Whether the row still holds this id and clear password (a save meanwhile blanks it).
Result<bool> still_clear(AliasDb& db, const ClearPassword& c) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare("SELECT 1 FROM qz_vpc WHERE rowid = ?1 AND id = ?2 AND password = ?3");
  if (!st) return st.failure();
  st->bind(1, c.rowid).bind(2, c.id).bind(3, c.password);
  return st->step();
}

// Matches on the old password as well, so a row changed since the check is left alone; matching no
// row still counts as success.
Result<void> blank_password(AliasDb& db, const ClearPassword& c) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare("UPDATE qz_vpc SET password = '' WHERE rowid = ?1 AND id = ?2 AND password = ?3");
  if (!st) return st.failure();
  st->bind(1, c.rowid).bind(2, c.id).bind(3, c.password);
  return st->run();
}

// An existing store entry is kept: with "a" in the column and "b" in the store, "b" stays and the
// column is blanked. The same path finishes a move that was interrupted between the write and the
// blanking.
Result<void> move_one(AliasDb& db, VpcPasswordWrites& writes, const ClearPassword& c) {
  auto clear = still_clear(db, c);
  if (!clear) return clear.failure();
  if (!*clear) return {};
  auto entry = credential_read(VPC_CREDENTIAL_SERVICE, c.id);
  if (!entry) return entry.failure();
  if (!entry->has_value()) {
    if (auto w = writes.write(c.id, c.password); !w) return w;
  }
  return blank_password(db, c);
}

}  // namespace

std::size_t vpc_move_clear_passwords(AliasDb& db, std::ostream& err) {
  auto rows = clear_passwords(db);
  if (!rows) {
    err << "[vpc] could not move clear proxy passwords: " << rows.error() << "\n";
    return 0;
  }
  std::size_t moved = 0;
  // Takes the write mutex until the function returns. The rows were read before that, which is why
  // move_one looks at each one again.
  VpcPasswordWrites writes(db);
  for (const auto& c : *rows) {
    if (auto r = move_one(db, writes, c); !r) {
      // The store is out of reach or the database refused: the remaining rows keep their column for a later start.
      err << "[vpc] could not move the clear password of proxy record " << c.id << ": " << r.error() << "\n";
      break;
    }
    ++moved;
  }
  // Must run before the database lock is taken below, as it writes to the store and locks the
  // database itself.
  writes.finish();
  if (moved > 0) {
    auto lock = db.db.lock();
    if (!lock) return moved;
    // The WAL still holds the pages as they were before the passwords were blanked.
    if (auto r = (*lock)->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
      err << "[vpc] could not truncate the database log after moving proxy passwords: " << r.error() << "\n";
    }
  }
  return moved;
}

}  // namespace vornale
