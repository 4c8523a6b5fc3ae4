#pragma once
// Run records reported by the page's workflow runner: a run with one part per machine, step logs appended in
// batches, the finishes, and the task's circuit breaker kept on each run finish.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// One element of a step-log batch, read from the page's object (keys outside it are ignored).
struct StepLogInput {
  std::string run_machine_id, step_id, step_path;
  std::int64_t seq = 0;
  std::string type, status;
  std::int64_t attempt = 1;
  std::optional<std::string> started_at;
  std::optional<std::int64_t> duration_ms, matched;
  std::optional<std::string> jitter_json, error_code, error_message, screenshot_path;
};

template <>
struct JsonRead<StepLogInput> {
  static Result<StepLogInput> read(const Json& v);
};

struct RunStart {
  std::optional<std::string> task_id;
  std::string workflow_id;
  std::int64_t workflow_version = 0;
  std::string trigger_type;
  std::vector<std::string> machines;
};

Result<Json> rpa_run_start(AliasDb& db, const RunStart& start);
Result<Json> rpa_run_machine_finish(AliasDb& db, const std::string& run_machine_id, const std::string& status,
                                    const std::string& error_summary, std::int64_t duration_ms);
Result<Json> rpa_run_finish(AliasDb& db, const std::string& run_id, const std::string& status,
                            std::int64_t machine_ok, std::int64_t duration_ms);
Result<Json> rpa_step_log_append(AliasDb& db, const std::vector<StepLogInput>& logs);
Result<Json> rpa_run_list(AliasDb& db, std::int64_t limit);
Result<Json> rpa_run_detail(AliasDb& db, const std::string& run_id);
Result<Json> rpa_step_logs(AliasDb& db, const std::string& run_machine_id);

// The breaker's threshold in a task's policy text: circuitBreaker.consecutiveFails as a positive integer.
std::optional<std::int64_t> circuit_breaker_threshold(const std::string& policy_json);

}  // namespace vornale
