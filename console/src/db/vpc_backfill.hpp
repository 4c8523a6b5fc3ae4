#pragma once
// Proxy records written by early builds may lack an id; start-up gives each one "vpc-" and a fresh UUID.
#include "db/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* VPC_ID_PREFIX = "vpc-";

// The rowids of the proxy records whose id is NULL or the empty text, in the order the query yields them.
Result<std::vector<std::int64_t>> backfill_vpc_record_ids(sqlite::Connection& db);

// Called with the new id of the record whose id was the empty text, so that the record's password entry in
// the credential store (kept under the record's id) can follow it.
using AdoptEmptyIdCredential = std::function<void(const std::string& new_id)>;

// Gives every record without an id a new "vpc-<uuid>" id. The first failure ends it.
Result<void> assign_missing_vpc_ids(sqlite::Connection& db, const AdoptEmptyIdCredential& adopt_credential);

}  // namespace vornale
