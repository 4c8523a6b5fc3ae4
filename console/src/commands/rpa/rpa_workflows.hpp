#pragma once
// Automation workflows and their numbered DSL versions. A workflow is created with version 1; each publish
// adds the next number, makes it current, and keeps the 20 newest plus any version a task still names.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <string>

namespace vornale {

struct WorkflowFields {
  std::string name, description, vars_json, jitter_json, on_step_error;
  std::int64_t max_retry = 0;
};

Result<Json> rpa_workflow_create(AliasDb& db, const WorkflowFields& fields, const std::string& dsl_json);
Result<Json> rpa_workflow_update(AliasDb& db, const std::string& id, const WorkflowFields& fields);
Result<Json> rpa_workflow_delete(AliasDb& db, const std::string& id);
Result<Json> rpa_workflow_list(AliasDb& db);
Result<Json> rpa_workflow_get(AliasDb& db, const std::string& id);
Result<Json> rpa_workflow_save_dsl(AliasDb& db, const std::string& id, const std::string& dsl_json);
Result<Json> rpa_workflow_publish_version(AliasDb& db, const std::string& id, const std::string& dsl_json,
                                          const std::string& change_note);
Result<Json> rpa_workflow_versions(AliasDb& db, const std::string& id);
Result<Json> rpa_workflow_get_dsl(AliasDb& db, const std::string& id);

}  // namespace vornale
