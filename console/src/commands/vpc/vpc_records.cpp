/*
 * Lists, saves, imports and soft-deletes proxy records whose row lives in qz_vpc and whose
 * password lives in the credential store. Since one transaction cannot cover both, a save or an
 * import marks its ids pending, commits the rows with an empty password, releases the database
 * lock and only then writes the passwords; if a write fails, the rows are taken back out or
 * restored. A listing goes the other way: rows first, then the pending marks, then the passwords
 * from the store. Both helpers that undo rows take the database lock themselves, so they are
 * called after it has been released.
 */
#include "commands/vpc/vpc_records.hpp"

#include "commands/vpc/vpc_credentials.hpp"
#include "commands/vpc/vpc_password_index.hpp"
#include "commands/vpc/vpc_pending_passwords.hpp"
#include "db/row_read.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "db/vpc_backfill.hpp"

#include <cstdio>

namespace vornale {

namespace {

// The column order is a contract with read_live_records, which reads positions 0 to 9 by number;
// the group query below must keep the same order. Sorting by id as well gives records with equal
// create_date a stable order.
constexpr const char* LIST_ALL_SQL =
    "SELECT id, ip, port, username, password, exp_time, group_id, remarks, create_date, update_date FROM qz_vpc "
    "WHERE del_flag = '0' ORDER BY create_date DESC, id DESC";
constexpr const char* LIST_GROUP_SQL =
    "SELECT id, ip, port, username, password, exp_time, group_id, remarks, create_date, update_date FROM qz_vpc "
    "WHERE del_flag = '0' AND group_id = ?1 ORDER BY create_date DESC, id DESC";

// Copies the rows out and releases the database lock on return, so that list_vpc can talk to the
// credential store afterwards without holding it.
Result<std::vector<VpcRecord>> read_live_records(AliasDb& db, const std::optional<std::string>& group_id) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare(group_id ? LIST_GROUP_SQL : LIST_ALL_SQL);
  if (!st) return st.failure();
  // Only the group query has a ?1 to bind.
  if (group_id) st->bind(1, *group_id);
  std::vector<VpcRecord> out;
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    VpcRecord r;
    // Positions 0 to 4 must yield text: a failure in one of them ends the whole read instead of
    // skipping the row. The later columns may be NULL and become empty optionals.
    std::string* required[] = {&r.id, &r.ip, &r.port, &r.username, &r.password};
    const char* names[] = {"id", "ip", "port", "username", "password"};
    for (int i = 0; i < 5; ++i) {
      auto text = required_text(*st, i, names[i]);
      if (!text) return text.failure();
      *required[i] = std::move(*text);
    }
    r.exp_time = st->text_or_null(5);
    r.group_id = st->text_or_null(6);
    r.remarks = st->text_or_null(7);
    r.create_date = st->text_or_null(8);
    r.update_date = st->text_or_null(9);
    out.push_back(std::move(r));
    return {};
  });
  if (!rows_read) return rows_read.failure();
  return out;
}

// Runs inside the caller's transaction and under its lock. The entries in inserted point into
// records, so that vector must stay alive and unchanged until the passwords have been written.
Result<void> run_in_batch(sqlite::Connection& db, const std::vector<VpcRecord>& records,
                          std::vector<std::pair<std::string, const VpcRecord*>>& inserted, std::int64_t& count,
                          PendingVpcPasswords& pending) {
  auto exists = db.prepare("SELECT 1 FROM qz_vpc WHERE ip = ?1 AND port = ?2 AND del_flag = '0' LIMIT 1");
  if (!exists) return exists.failure();
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO qz_vpc (id, ip, port, username, password, exp_time, group_id, remarks) "
      "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7)");
  if (!insert) return insert.failure();
  for (const auto& r : records) {
    exists->reset();
    exists->bind(1, r.ip).bind(2, r.port);
    auto found = exists->step();
    if (!found) return found.failure();
    // The query runs on the connection that inserts, so it also sees rows added earlier in this
    // batch, not just those committed before.
    if (*found) continue;
    // An id made only of white space counts as missing and gets a generated one; any other id is
    // kept exactly as received, untrimmed.
    const std::string id = trim_unicode_space(r.id).empty() ? VPC_ID_PREFIX + uuid_v4() : r.id;
    insert->reset();
    insert->bind(1, id).bind(2, r.ip).bind(3, r.port).bind(4, r.username);
    insert->bind(5, r.exp_time).bind(6, r.group_id).bind(7, r.remarks);
    if (auto run = insert->run(); !run) return run;
    // An insert ignored because its id is taken changes no row. Recording it anyway would write
    // this record's password over the entry of the record that already has the id. Example: of
    // three records, one matches a live ip and port and one has a taken id; count ends at 2 and
    // inserted holds 1.
    if (db.changes() > 0) {
      pending.add(id);
      inserted.emplace_back(id, &r);
    }
    ++count;  // counted even when an existing row with that id ignored the insert
  }
  return {};
}

// Takes a committed batch back out when its passwords could not all be stored.
void undo_batch(AliasDb& db, VpcPasswordWrites& writes,
                const std::vector<std::pair<std::string, const VpcRecord*>>& inserted, std::size_t entries_written) {
  // Only the first entries_written passwords reached the store, but every inserted row was
  // committed. With five rows and a failure at index 2, entries 0 and 1 are removed here and all
  // five rows are deleted below.
  for (std::size_t i = 0; i < entries_written; ++i) (void)writes.remove(inserted[i].first);
  auto lock = db.db.lock();
  if (!lock) return;
  auto del = (*lock)->prepare("DELETE FROM qz_vpc WHERE id = ?1");
  if (!del) return;
  for (const auto& [id, record] : inserted) {
    del->reset();
    del->bind(1, id);
    (void)del->run();
  }
}

// The columns a save changes, as they were before it: put back when the save's password cannot be stored.
struct RowBeforeSave {
  // Each column is optional so that a NULL goes back as NULL rather than as empty text. id and
  // create_date are not kept because the update in save_vpc leaves them alone.
  std::optional<std::string> ip, port, username, password, exp_time, group_id, remarks, update_date;
};

// Keeps "no such row" (an empty optional) apart from a failed read, since undo_save deletes in the
// first case. del_flag is not looked at, so a soft-deleted row counts as existing and is restored,
// not deleted.
Result<std::optional<RowBeforeSave>> row_before_save(sqlite::Connection& db, const std::string& id) {
  auto st = db.prepare(
      "SELECT ip, port, username, password, exp_time, group_id, remarks, update_date FROM qz_vpc WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<RowBeforeSave>();
  return std::optional<RowBeforeSave>(RowBeforeSave{st->text_or_null(0), st->text_or_null(1), st->text_or_null(2),
                                                    st->text_or_null(3), st->text_or_null(4), st->text_or_null(5),
                                                    st->text_or_null(6), st->text_or_null(7)});
}

// Takes a saved row back out (or back to what it was) when its password could not be stored: left in place, it
// would be listed with an empty password, which the interface saves back over the stored one.
Result<void> undo_save(AliasDb& db, const std::string& id, const std::optional<RowBeforeSave>& before) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  // No earlier row means this save created it, so it is really deleted, not just flagged.
  if (!before) {
    auto del = (*lock)->prepare("DELETE FROM qz_vpc WHERE id = ?1");
    if (!del) return del.failure();
    del->bind(1, id);
    return del->run();
  }
  // The password column is restored too: it may have held clear text from an early build, which
  // the save had blanked.
  auto put = (*lock)->prepare(
      "UPDATE qz_vpc SET ip = ?2, port = ?3, username = ?4, password = ?5, exp_time = ?6, group_id = ?7, "
      "remarks = ?8, update_date = ?9 WHERE id = ?1");
  if (!put) return put.failure();
  put->bind(1, id).bind(2, before->ip).bind(3, before->port).bind(4, before->username).bind(5, before->password);
  put->bind(6, before->exp_time).bind(7, before->group_id).bind(8, before->remarks).bind(9, before->update_date);
  return put->run();
}

}  // namespace

Result<OrderedJson> list_vpc(AliasDb& db, const std::optional<std::string>& group_id) {
  auto records = read_live_records(db, group_id);
  if (!records) return records.failure();
  // The order matters. A mark is set before its row becomes visible, so a row read above that has
  // no mark by now belongs to a finished save, and the store, read after this, already has its
  // password.
  std::erase_if(*records, [](const VpcRecord& r) { return vpc_password_pending(r.id); });  // shown once stored
  OrderedJson out = OrderedJson::array();
  // No line, no need of the store (which may be out of reach: an empty list is still an answer).
  if (records->empty()) return out;
  auto passwords = vpc_passwords_for_listing(db);
  if (!passwords) return passwords.failure();
  for (auto& r : *records) {
    // No entry: an early build's clear-text column.
    if (auto entry = passwords->find(r.id); entry != passwords->end()) r.password = std::move(entry->second);
    out.push_back(write_vpc_record_json(r));
  }
  return out;
}

Result<OrderedJson> save_vpc(AliasDb& db, const VpcRecord& record) {
  if (auto reach = vpc_store_reachable(); !reach) return reach.failure();
  PendingVpcPasswords pending;
  // Marked before the row is written, and released last: locals are destroyed in reverse order, so
  // writes ends before pending does.
  pending.add(record.id);
  // Taken before the row changes, so that no other save of this id comes between the row and its undo.
  VpcPasswordWrites writes(db);
  std::optional<RowBeforeSave> before;
  {
    auto lock = db.db.lock();
    if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
    auto was = row_before_save(**lock, record.id);
    if (!was) return was.failure();
    // Kept outside this block because the undo needs it after the lock is released.
    before = std::move(*was);
    // Both branches set the password column to empty text, so the received password never reaches
    // the database. update_date comes from the database's clock; the record's own createDate and
    // updateDate are not stored, though the reply repeats them as received.
    auto st = (*lock)->prepare(
        "INSERT INTO qz_vpc (id, ip, port, username, password, exp_time, group_id, remarks, update_date) "
        "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, datetime('now', 'localtime')) "
        "ON CONFLICT(id) DO UPDATE SET ip = excluded.ip, port = excluded.port, username = excluded.username, "
        "password = '', exp_time = excluded.exp_time, group_id = excluded.group_id, remarks = excluded.remarks, "
        "update_date = excluded.update_date");
    if (!st) return st.failure();
    st->bind(1, record.id).bind(2, record.ip).bind(3, record.port).bind(4, record.username);
    st->bind(5, record.exp_time).bind(6, record.group_id).bind(7, record.remarks);
    if (auto r = st->run(); !r) return r.failure();
  }
  if (auto w = writes.write(record.id, record.password); !w) {
    if (auto undone = undo_save(db, record.id, before); !undone) {
      std::fprintf(stderr, "[vpc] could not take back the row of proxy record %s: %s\n", record.id.c_str(),
                   undone.error().c_str());
    }
    return w.failure();
  }
  writes.finish();
  return write_vpc_record_json(record);
}

Result<std::int64_t> batch_save_vpc(AliasDb& db, const std::vector<VpcRecord>& records) {
  if (auto reach = vpc_store_reachable(); !reach) return reach.failure();
  // Declared first, so the batch's rows stay out of listings until every password is written or the rows are
  // taken back out: a failed batch is never seen.
  PendingVpcPasswords pending;
  std::vector<std::pair<std::string, const VpcRecord*>> inserted;
  std::int64_t count = 0;
  {
    auto lock = db.db.lock();
    if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
    sqlite::Connection& conn = **lock;
    if (auto r = conn.exec("BEGIN"); !r) return r.failure();
    auto done = run_in_batch(conn, records, inserted, count, pending);
    // A failed COMMIT takes the same way out as a failed insert. Without the ROLLBACK the shared
    // connection could stay inside the transaction, and the next BEGIN on it would fail.
    if (done) done = conn.exec("COMMIT");
    if (!done) {
      (void)conn.exec("ROLLBACK");  // a failing rollback is ignored: the first failure is the answer
      return done.failure();
    }
  }
  VpcPasswordWrites writes(db);
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    if (auto w = writes.write(inserted[i].first, inserted[i].second->password); !w) {
      // i is the index of the write that failed, and so also the number of passwords stored before
      // it.
      undo_batch(db, writes, inserted, i);
      return w.failure();
    }
  }
  writes.finish();
  return count;
}

Result<std::int64_t> delete_vpc(AliasDb& db, const std::vector<std::string>& ids) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare("UPDATE qz_vpc SET del_flag = '1' WHERE id = ?1");
  if (!st) return st.failure();
  std::int64_t touched = 0;
  for (const auto& id : ids) {
    st->reset();
    st->bind(1, id);
    if (auto r = st->run(); !r) return r.failure();
    // Counts rows matched, not rows newly deleted: an id already flagged adds 1 again, an unknown
    // id adds 0.
    touched += (*lock)->changes();
  }
  return touched;
}

}  // namespace vornale
