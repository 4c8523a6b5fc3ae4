#pragma once
// Scheduled runs of a workflow version. The console stores and checks them; the page fires them and records
// each firing. The circuit-breaker columns are written by the run finish (rpa_runs).
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

struct TaskFields {
  std::string name;
  std::int64_t workflow_version = 0;
  std::string targets_json, schedule_json, policy_json;
};

Result<Json> rpa_task_create(AliasDb& db, const std::string& workflow_id, const TaskFields& fields, bool enabled);
Result<Json> rpa_task_update(AliasDb& db, const std::string& id, const TaskFields& fields);
Result<Json> rpa_task_delete(AliasDb& db, const std::string& id);
Result<Json> rpa_task_list(AliasDb& db);
Result<Json> rpa_task_get(AliasDb& db, const std::string& id);
Result<Json> rpa_task_set_enabled(AliasDb& db, const std::string& id, bool enabled,
                                  const std::string& disabled_reason);
Result<Json> rpa_task_mark_fired(AliasDb& db, const std::string& id, const std::optional<std::string>& next_fire_at);

}  // namespace vornale
