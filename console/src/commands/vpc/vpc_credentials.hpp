#pragma once
// Proxy passwords in the credential store: one entry per record under the service "vornale-vpc", the record's
// id as the account. Every function here talks to the store, so none may run under the main database's lock.
#include "db/alias_db.hpp"
#include "support/result.hpp"

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

namespace vornale {

inline constexpr const char* VPC_CREDENTIAL_SERVICE = "vornale-vpc";

// Held around every change of proxy passwords (see VpcPasswordWrites), so that moving an old clear-text password
// into the store can never overwrite a password saved meanwhile, and the listing index sees changes one at a time.
std::mutex& vpc_password_write_mutex();

Result<void> vpc_store_reachable();
Result<std::optional<std::string>> vpc_password_read(const std::string& id);
// Every stored proxy password, by record id, from the records' own entries (one pass over the store).
Result<std::unordered_map<std::string, std::string>> vpc_password_read_all();

// Start-up: the record that had the empty id now has new_id; its password entry follows it (written under the
// new id before the empty-id entry is removed; the listing index is removed first). When the store cannot be reached, start-up goes on with one
// line on `err` and the entry stays where it is.
void vpc_adopt_empty_id_password(const std::string& new_id, std::ostream& err);

// Moves the clear-text passwords that early builds kept in qz_vpc.password into the store. A column is blanked
// only after its password was written (or when the store already holds the record's entry, which wins over it);
// the main database's connection overwrites deleted text (secure_delete, set when it opens) and the log is
// truncated afterwards, so no copy is left in free pages or in the WAL. Rows that cannot be moved keep their column and go on working. Returns the rows moved.
std::size_t vpc_move_clear_passwords(AliasDb& db, std::ostream& err);

}  // namespace vornale
