#pragma once
// The rule for a backup package's file name, shared by downloads, restores and the drive's file serving: the
// name is trimmed of Unicode white space and must be one plain file name (no separators, not "." or "..").
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

// The accepted (trimmed) name, or "备份包名不能为空", "备份包名不能包含路径分隔符: <name>",
// "备份包名不合法: <name>".
Result<std::string> validate_backup_name(std::string_view name);

}  // namespace vornale
