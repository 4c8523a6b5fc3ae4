#pragma once
// The interface's task-center history: opaque task records per scope, with the few fields the console needs to
// filter, sort and count lifted into columns. Rows only accumulate.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* TASK_HISTORY_LOCKED_TEXT = "任务数据库已锁定";

struct HistoryQuery {
  std::optional<std::uint32_t> page, page_size, offset;
  std::optional<std::string> type, host_id, status, keyword;
};

template <>
struct JsonRead<HistoryQuery> {
  static Result<HistoryQuery> read(const Json& v);
};

Result<Json> task_history_save(AliasDb& db, const std::string& scope, const std::vector<Json>& tasks);
Result<Json> task_history_list(AliasDb& db, const std::string& scope, const HistoryQuery& query);
Result<Json> task_history_get(AliasDb& db, const std::string& scope, const std::string& id);
Result<Json> task_history_mark_read(AliasDb& db, const std::string& scope, std::int64_t read_at);

}  // namespace vornale
