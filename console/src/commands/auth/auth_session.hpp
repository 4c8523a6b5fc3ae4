#pragma once
// The signed-in member's id in the one-row table auth_session. Failures here never fail a command: they are
// written on standard error as "[auth] …" lines.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

namespace vornale {

inline constexpr const char* AUTH_RECORD_FAILED_TEXT = "[auth] 记录会话成员失败: ";
inline constexpr const char* AUTH_LOGOUT_SKIPPED_TEXT = "[auth] 登出清理跳过: ";

// Records the reply's top-level memberId (a string, trimmed of Unicode white space, not empty); anything else
// records nothing. Runs the statement on the calling thread.
void record_session_member(AliasDb& db, const Json& reply);

// Deletes the row.
void clear_session(AliasDb& db);

}  // namespace vornale
