#include "commands/real_profile/profile_usage.hpp"

#include "db/transaction.hpp"
#include "db/uuid.hpp"

#include <optional>
#include <vector>

namespace vornale {

// One waiting record and, once a holder of the store's lock committed it, its reply.
struct PendingUsage {
  const UsageInput* input;
  std::optional<Result<Json>> reply;
};

namespace {

// The record and the count change together: a failing record leaves neither behind and fails alone.
Result<Json> append_one(sqlite::Connection& db, const UsageInput& input) {
  const std::string now = profile_local_time_text(db);
  if (auto r = db.exec("SAVEPOINT usage_append"); !r) return r.failure();
  auto body = [&]() -> Result<Json> {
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
    return Json(count);
  };
  Result<Json> out = body();
  if (!out) (void)db.exec("ROLLBACK TO usage_append");
  if (auto r = db.exec("RELEASE usage_append"); !r && out) return r.failure();
  return out;
}

}  // namespace

// A batch over many instances appends a record per instance, each answered only once it is committed. Each
// commit waits for the disk, so the records that queued up behind one holder of the store's lock go into the
// next holder's one commit, in the order they arrived, instead of one disk wait each.
Result<Json> profile_usage_append(ProfileLibraryState& library, const UsageInput& input) {
  PendingUsage mine{&input, std::nullopt};
  {
    std::lock_guard g(library.usage_mutex);
    library.usage_pending.push_back(&mine);
  }
  auto lock = library.store.lock();
  std::vector<PendingUsage*> batch;
  {
    std::lock_guard g(library.usage_mutex);
    if (mine.reply) return std::move(*mine.reply);
    if (!lock) {
      std::erase(library.usage_pending, &mine);
      return fail(PROFILE_STATE_LOCKED_TEXT);
    }
    batch.swap(library.usage_pending);
  }
  std::vector<Result<Json>> replies;
  replies.reserve(batch.size());
  // Every record taken here gets an answer, whatever happens to the commit.
  auto answer = [&](const std::optional<Result<Json>>& all) {
    std::lock_guard g(library.usage_mutex);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (all) batch[i]->reply = *all;
      else batch[i]->reply = std::move(replies[i]);
    }
  };
  try {
    sqlite::Connection& db = (*lock)->db;
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) {
      answer(Result<Json>(tx.failure()));
    } else {
      for (PendingUsage* p : batch) replies.push_back(append_one(db, *p->input));
      if (auto r = tx->commit(); !r) answer(Result<Json>(r.failure()));
      else answer(std::nullopt);
    }
  } catch (...) {
    answer(Result<Json>(fail(PROFILE_STATE_LOCKED_TEXT)));
    throw;
  }
  return std::move(*mine.reply);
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
