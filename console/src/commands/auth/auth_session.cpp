/*
 * Keeps the signed-in member's id in the database: one function writes it from a service reply,
 * the other removes it. Both take the database lock themselves and return nothing, so callers
 * cannot tell whether the change was made.
 */
#include "commands/auth/auth_session.hpp"

#include "db/text_trim.hpp"

#include <cstdio>

namespace vornale {

void record_session_member(AliasDb& db, const Json& reply) {
  if (!reply.is_object()) return;
  auto it = reply.find("memberId");
  if (it == reply.end() || !it->is_string()) return;
  // `id` is a view into `raw`, so `raw` must live until the statement has run.
  const std::string raw = it->get<std::string>();
  const std::string_view id = trim_unicode_space(raw);
  if (id.empty()) return;
  auto lock = db.db.lock();
  if (!lock) {
    std::fprintf(stderr, "%s%s\n", AUTH_RECORD_FAILED_TEXT, ALIAS_DB_LOCKED_TEXT);
    return;
  }
  // The fixed id 1 makes each sign-in replace the previous member.
  auto stmt = (*lock)->prepare(
      "INSERT INTO auth_session (id, member_id) VALUES (1, ?1) "
      "ON CONFLICT(id) DO UPDATE SET member_id = excluded.member_id");
  // A failed prepare and a failed run end in the same log line.
  Result<void> done = stmt ? stmt->bind(1, id).run() : Result<void>(stmt.failure());
  if (!done) std::fprintf(stderr, "%s%s\n", AUTH_RECORD_FAILED_TEXT, done.error().c_str());
}

void clear_session(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) {
    std::fprintf(stderr, "%s%s\n", AUTH_LOGOUT_SKIPPED_TEXT, ALIAS_DB_LOCKED_TEXT);
    return;
  }
  if (auto done = (*lock)->exec("DELETE FROM auth_session"); !done) {
    std::fprintf(stderr, "[auth] 登出清理失败: %s\n", done.error().c_str());
  }
}

}  // namespace vornale
