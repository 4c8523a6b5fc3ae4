#pragma once
// The user's proxy records in qz_vpc, deleted softly (del_flag "1"). Passwords go to the credential store
// after the database work and never under the database lock; a store that cannot be reached fails the save
// before anything is written, and fails a listing rather than answering a password it could not read.
#include "commands/vpc/vpc_record.hpp"
#include "db/alias_db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// Live records, of one group when group_id is given, newest first, passwords filled in. Records whose password a
// save or an import is still writing are left out until it is written.
Result<OrderedJson> list_vpc(AliasDb& db, const std::optional<std::string>& group_id);

// Inserts or updates the record, then stores its password; answers the record as received. When the password
// cannot be stored, the row is taken out again (or put back as it was) and the store's failure is the answer.
Result<OrderedJson> save_vpc(AliasDb& db, const VpcRecord& record);

// Imports records in one transaction, skipping those whose ip and port a live record already has; answers the
// number of records for which an insert was run. Nothing of a failed batch stays: no row and no entry.
Result<std::int64_t> batch_save_vpc(AliasDb& db, const std::vector<VpcRecord>& records);

// Marks each id deleted; answers the rows touched.
Result<std::int64_t> delete_vpc(AliasDb& db, const std::vector<std::string>& ids);

}  // namespace vornale
