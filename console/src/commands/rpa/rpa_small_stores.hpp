#pragma once
// The automation store's small tables: machine groups, remembered selectors, app aliases and settings.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <optional>
#include <string>

namespace vornale {

Result<Json> rpa_group_create(AliasDb& db, const std::string& name, const std::string& machines_json);
Result<Json> rpa_group_list(AliasDb& db);
Result<Json> rpa_group_delete(AliasDb& db, const std::string& id);

Result<Json> rpa_selector_memory_upsert(AliasDb& db, const std::optional<std::string>& app_pkg,
                                        const std::string& kind, const std::string& name,
                                        const std::string& payload_json, const std::string& source);
Result<Json> rpa_selector_memory_hit(AliasDb& db, const std::string& id);
Result<Json> rpa_selector_memory_list(AliasDb& db, const std::optional<std::string>& app_pkg);

Result<Json> rpa_app_alias_upsert(AliasDb& db, const std::string& alias, const std::string& pkg,
                                  const std::string& source);
Result<Json> rpa_app_alias_list(AliasDb& db);

Result<Json> rpa_setting_get(AliasDb& db, const std::string& key);
Result<Json> rpa_setting_set(AliasDb& db, const std::string& key, const std::string& value_json);

// The settings the model connection owns; only its own commands write them.
inline constexpr const char* AI_CONFIG_KEY = "ai.config";
inline constexpr const char* AI_KEY_BINDING_KEY = "ai.keyBinding";

// One pruning pass on request: {runsDeleted, stepLogsDeleted, aiMessagesDeleted}.
Result<Json> rpa_cleanup(AliasDb& db);

}  // namespace vornale
