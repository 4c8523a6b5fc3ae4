#pragma once
// Per-instance display names (aliases) and remarks, keyed by the container id the page uses for an instance.
// Their commands report a broken database lock as "alias database is locked".
#include "db/alias_db.hpp"
#include "dispatch/ordered_reply.hpp"

#include <string>

namespace vornale {

inline constexpr const char* ALIAS_DB_LOCKED_NAMES_TEXT = "alias database is locked";
inline constexpr const char* CONTAINER_ID_REQUIRED_TEXT = "containerId is required";
inline constexpr const char* ALIAS_NAME_REQUIRED_TEXT = "name is required";
inline constexpr const char* REMARK_REQUIRED_TEXT = "remark is required";

// [{containerId, name, updatedAt}], newest first.
Result<OrderedJson> list_device_aliases(AliasDb& db);
// Checks before locking; answers {containerId, name, updatedAt} as stored.
Result<OrderedJson> set_device_alias(AliasDb& db, const std::string& container_id, const std::string& name);
// The id exactly as received; nothing is checked.
Result<void> delete_device_alias(AliasDb& db, const std::string& container_id);

// [{containerId, remark, updatedAt}], newest first.
Result<OrderedJson> list_device_remarks(AliasDb& db);
// Locks before checking (so a broken lock wins over a blank id); answers {containerId, remark, updatedAt}.
Result<OrderedJson> set_device_remark(AliasDb& db, const std::string& container_id, const std::string& remark);
// The id is trimmed and must not be blank (checked under the lock).
Result<void> delete_device_remark(AliasDb& db, const std::string& container_id);

}  // namespace vornale
