#include "db/vpc_backfill.hpp"

#include "db/uuid.hpp"

#include <optional>

namespace vornale {

Result<std::vector<std::int64_t>> backfill_vpc_record_ids(sqlite::Connection& db) {
  auto st = db.prepare("SELECT rowid FROM qz_vpc WHERE id IS NULL OR id = ''");
  if (!st) return st.failure();
  std::vector<std::int64_t> rowids;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    rowids.push_back(st->integer(0));
  }
  return rowids;
}

Result<void> assign_missing_vpc_ids(sqlite::Connection& db, const AdoptEmptyIdCredential& adopt_credential) {
  // The primary key allows at most one record with the empty id; its credential entry moves with it.
  std::optional<std::int64_t> empty_id_rowid;
  {
    auto st = db.prepare("SELECT rowid FROM qz_vpc WHERE id = ''");
    if (!st) return st.failure();
    auto row = st->step();
    if (!row) return row.failure();
    if (*row) empty_id_rowid = st->integer(0);
  }
  auto rowids = backfill_vpc_record_ids(db);
  if (!rowids) return rowids.failure();
  auto update = db.prepare("UPDATE qz_vpc SET id = ?1 WHERE rowid = ?2");
  if (!update) return update.failure();
  for (const std::int64_t rowid : *rowids) {
    const std::string id = VPC_ID_PREFIX + uuid_v4();
    update->reset();
    update->bind(1, id).bind(2, rowid);
    if (auto r = update->run(); !r) return r;
    if (empty_id_rowid == rowid && adopt_credential) adopt_credential(id);
  }
  return {};
}

}  // namespace vornale
