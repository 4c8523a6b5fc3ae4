#pragma once
// The shared key-value table app_settings of the main database, where the drive and the profile library keep
// their chosen storage roots. It is not part of the start-up schema, so its users create it when missing.
#include "db/alias_db.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* DRIVE_ROOT_SETTING = "drive.storage_root";
inline constexpr const char* PROFILE_ROOT_SETTING = "realprofile.storage_root";

// Creates app_settings when it is missing (the caller holds the connection's lock).
Result<void> ensure_app_settings(sqlite::Connection& db);

// Locks the main database for this one read: the value, none without a row, or the error text
// ("database is locked" for a broken lock).
Result<std::optional<std::string>> read_app_setting(AliasDb& db, std::string_view key);

// Creates the table when missing and inserts the row or replaces its value (the caller holds the lock).
Result<void> write_app_setting(sqlite::Connection& db, std::string_view key, std::string_view value);

}  // namespace vornale
