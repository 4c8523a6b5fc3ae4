#pragma once
// The updater's four settings in the main database (channel, skipped version, last check time, installation
// id), stored as plain text in `updater_setting` whatever the column's name says.
#include "db/alias_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct UpdaterSettings {
  std::string channel;  // "stable" when never set; empty only when the database lock is broken
  std::optional<std::string> skipped_version;
  std::optional<std::int64_t> last_check_at;
  std::string install_id;
};

// The stored value of one key; the caller holds the lock. No row and database errors read as absent.
std::optional<std::string> updater_setting_get(sqlite::Connection& db, std::string_view key);
// Inserts or updates one key under its own hold of the lock; a database error becomes one trace line.
void updater_setting_save(AliasDb& db, std::string_view key, std::string_view value);
// All four settings under one hold of the lock, creating the installation id on first need.
UpdaterSettings updater_state_load(AliasDb& db);

// A signed 64-bit decimal: an optional single sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The channel a text names: "beta" (any letter case, surrounding white space ignored) or "stable".
std::string updater_channel_of(std::string_view text);
void updater_set_channel(AliasDb& db, std::string_view channel);
// A version of only white space (or none) removes the skipped version.
void updater_set_skipped(AliasDb& db, const std::optional<std::string>& version);

nlohmann::ordered_json updater_settings_json(const UpdaterSettings& s);

}  // namespace vornale
