#include "commands/real_profile/profile_usage.hpp"

#include "db/transaction.hpp"
#include "db/uuid.hpp"

#include <vector>

namespace vornale {

Result<Json> profile_usage_append(ProfileLibraryState& library, const UsageInput& input) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  const std::string now = profile_local_time_text(db);
  // The record and the count change together, with one commit: a batch over many instances appends a row per
  // instance, one after another under the library's lock.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return tx.failure();
  {
    auto st = db.prepare(
        "INSERT INTO real_profile_usage (id, profile_id, device, host_ip, api_port, ok, message, used_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return st.failure();
    st->bind(1, uuid_v4()).bind(2, input.profile_id).bind(3, input.device).bind(4, input.host_ip);
    st->bind(5, input.api_port).bind(6, input.ok ? 1 : 0).bind(7, input.message).bind(8, now);
    if (auto r = st->run(); !r) return r.failure();
  }
  if (input.ok) {
    auto st = db.prepare("UPDATE real_profile SET use_count = use_count + 1, last_used_at = ?2 WHERE id = ?1");
    if (!st) return st.failure();
    st->bind(1, input.profile_id).bind(2, now);
    if (auto r = st->run(); !r) return r.failure();
  }
  auto st = db.prepare("SELECT use_count FROM real_profile WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, input.profile_id);
  auto row = st->step();
  if (!row) return row.failure();
  const std::int64_t count = *row ? st->integer(0) : 0;
  st->reset();
  if (auto r = tx->commit(); !r) return r.failure();
  return Json(count);
}

Result<Json> profile_usage_list(ProfileLibraryState& library, const std::string& profile_id,
                                std::optional<std::int64_t> limit) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  auto st = (*lock)->db.prepare(
      "SELECT id, profile_id, device, host_ip, api_port, ok, message, used_at FROM real_profile_usage "
      "WHERE profile_id = ?1 ORDER BY used_at DESC, rowid DESC LIMIT ?2");
  if (!st) return st.failure();
  st->bind(1, profile_id).bind(2, limit.value_or(PROFILE_USAGE_LIST_DEFAULT));
  Json out = Json::array();
  auto text_or_null = [&](int c) { return st->is_null(c) ? Json(nullptr) : Json(st->text(c)); };
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    Json use = Json::object();
    use["id"] = st->text(0);
    use["profileId"] = st->text(1);
    use["device"] = st->text(2);
    use["hostIp"] = text_or_null(3);
    use["apiPort"] = text_or_null(4);
    use["ok"] = st->integer(5) != 0;
    use["message"] = text_or_null(6);
    use["usedAt"] = st->text(7);
    out.push_back(std::move(use));
  }
  return out;
}

Result<Json> profile_recount(ProfileLibraryState& library, const std::optional<std::string>& profile_id) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  std::vector<std::string> ids;
  {
    auto st = db.prepare(profile_id ? "SELECT id FROM real_profile WHERE id = ?1" : "SELECT id FROM real_profile");
    if (!st) return st.failure();
    if (profile_id) st->bind(1, *profile_id);
    for (;;) {
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) break;
      ids.push_back(st->text(0));
    }
  }
  auto tally = db.prepare("SELECT COUNT(*), MAX(used_at) FROM real_profile_usage WHERE profile_id = ?1 AND ok = 1");
  if (!tally) return tally.failure();
  auto update = db.prepare(
      "UPDATE real_profile SET use_count = ?2, last_used_at = COALESCE(?3, last_used_at) WHERE id = ?1");
  if (!update) return update.failure();
  for (const auto& id : ids) {
    tally->reset();
    tally->bind(1, id);
    auto row = tally->step();
    if (!row) return row.failure();
    const std::int64_t count = *row ? tally->integer(0) : 0;
    const std::optional<std::string> latest = *row ? tally->text_or_null(1) : std::nullopt;
    tally->reset();
    update->reset();
    update->bind(1, id).bind(2, count).bind(3, latest);
    if (auto r = update->run(); !r) return r.failure();
  }
  return Json(static_cast<std::int64_t>(ids.size()));
}

}  // namespace vornale
