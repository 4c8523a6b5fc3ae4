#pragma once
// The recorded-gesture library: macros kept by name (names trimmed of Unicode white space, unique by rule),
// their payload stored as sent and each use counted.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <optional>
#include <string>

namespace vornale {

Result<Json> rpa_gesture_list(AliasDb& db);
Result<Json> rpa_gesture_create(AliasDb& db, const std::string& name, const std::string& payload_json,
                                const std::optional<std::string>& source_device);
Result<Json> rpa_gesture_rename(AliasDb& db, const std::string& id, const std::string& name);
Result<Json> rpa_gesture_delete(AliasDb& db, const std::string& id);
Result<Json> rpa_gesture_mark_used(AliasDb& db, const std::string& id);

}  // namespace vornale
