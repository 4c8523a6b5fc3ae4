#pragma once
// Named groups of proxy records (qz_vpc_group) of the local user; a group is deleted only when empty.
#include "db/alias_db.hpp"
#include "dispatch/ordered_reply.hpp"

#include <string>

namespace vornale {

inline constexpr const char* VPC_GROUP_NAME_EMPTY_TEXT = "分组名称不能为空";
inline constexpr const char* VPC_GROUP_NAME_TAKEN_TEXT = "分组名称已存在";

// "该分组下还有 {} 条线路，请先勾选删除分组下的线路"
std::string vpc_group_not_empty_text(std::int64_t live_records);

// [{id, name, ipCount}], newest first.
Result<OrderedJson> list_vpc_groups(AliasDb& db);
// Creates the group or renames it; answers {id, name (trimmed), ipCount: null}.
Result<OrderedJson> save_vpc_group(AliasDb& db, const std::string& id, const std::string& name);
Result<void> delete_vpc_group(AliasDb& db, const std::string& id);

}  // namespace vornale
