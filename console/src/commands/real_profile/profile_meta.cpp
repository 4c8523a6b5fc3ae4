#include "commands/real_profile/profile_meta.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "db/beneath_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornale {

namespace {

// Rolls back unless committed; a failed rollback leaves SQLite to end the transaction.
class Transaction {
 public:
  explicit Transaction(sqlite::Connection& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<void> begin() {
    auto r = db_.exec("BEGIN");
    open_ = r.ok();
    return r;
  }
  Result<void> commit() {
    auto r = db_.exec("COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite::Connection& db_;
  bool open_ = false;
};

Result<void> run_with_id(sqlite::Connection& db, const char* sql, const std::string& id) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, id);
  return st->run();
}

}  // namespace

Result<Json> profile_update_meta(ProfileLibraryState& library, const UpdateMetaInput& input) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  const std::string now = profile_local_time_text(db);
  // Null stands for a field not given: it keeps the stored value.
  auto st = db.prepare(
      "UPDATE real_profile SET name = COALESCE(?2, name), tags = COALESCE(?3, tags), note = COALESCE(?4, note), "
      "enabled = COALESCE(?5, enabled), updated_at = ?6 WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, input.id).bind(2, input.name).bind(4, input.note).bind(6, now);
  if (input.tags) st->bind(3, canonical_json_text(Json(*input.tags)));
  else st->bind_null(3);
  if (input.enabled) st->bind(5, *input.enabled ? 1 : 0);
  else st->bind_null(5);
  if (auto r = st->run(); !r) return r.failure();
  return Json(nullptr);
}

Result<Json> profile_delete(ProfileLibraryState& library, const std::string& id) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  ProfileStore& store = **lock;
  std::optional<std::string> stored_path;
  {
    auto st = store.db.prepare("SELECT stored_path FROM real_profile WHERE id = ?1");
    if (!st) return st.failure();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return row.failure();
    if (*row) stored_path = st->text_or_null(0);
  }
  // Rows first, in one transaction: a failure leaves the profile and its file as they were.
  {
    Transaction tx(store.db);
    if (auto r = tx.begin(); !r) return r.failure();
    if (auto r = run_with_id(store.db, "DELETE FROM real_profile_usage WHERE profile_id = ?1", id); !r) {
      return r.failure();
    }
    if (auto r = run_with_id(store.db, "DELETE FROM real_profile WHERE id = ?1", id); !r) return r.failure();
    if (auto r = tx.commit(); !r) return r.failure();
  }
  if (!stored_path) return Json(nullptr);
  auto st = store.db.prepare("SELECT COUNT(*) FROM real_profile WHERE stored_path = ?1");
  if (!st) return st.failure();
  st->bind(1, *stored_path);
  auto row = st->step();
  if (!row) return row.failure();
  if (*row && st->integer(0) == 0) {
    // Only a file below the root reached without a link: a path from elsewhere, one through a link, or one
    // naming a folder or a link loses its row and nothing else.
    if (auto entry = entry_beneath_root(store.root, *stored_path)) {
      struct stat st {};
      if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        (void)::unlinkat(entry->folder.get(), entry->name.c_str(), 0);  // a file already gone is no error
      }
    }
  }
  return Json(nullptr);
}

}  // namespace vornale
