#include "commands/real_profile/profile_usage.hpp"

#include "db/transaction.hpp"
#include "db/uuid.hpp"
#include "support/runtime.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vornale {

// One queued record and where its reply goes.
struct PendingUsage {
  UsageInput input;
  UsageDone done;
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

using PendingList = std::vector<std::shared_ptr<PendingUsage>>;

// Commits every record queued so far in one transaction and answers each; records queued meanwhile wait for
// the next round. Ends once a round finds nothing queued. The store's lock is taken before the queue, so the
// records that came in while another holder had the library all go into the round after it.
void commit_queued(const std::shared_ptr<ProfileLibraryState>& library) {
  for (;;) {
    auto lock = library->store.lock();
    PendingList batch;
    {
      std::lock_guard g(library->usage_mutex);
      batch.swap(library->usage_pending);
      if (batch.empty()) {
        library->usage_committing = false;
        return;
      }
    }
    std::vector<Result<Json>> replies;
    if (!lock) {
      replies.assign(batch.size(), Result<Json>(fail(PROFILE_STATE_LOCKED_TEXT)));
    } else {
      try {
        sqlite::Connection& db = (*lock)->db;
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) {
          replies.assign(batch.size(), Result<Json>(tx.failure()));
        } else {
          replies.reserve(batch.size());
          for (const auto& p : batch) replies.push_back(append_one(db, p->input));
          if (auto r = tx->commit(); !r) replies.assign(batch.size(), Result<Json>(r.failure()));
        }
      } catch (...) {
        // The library is left as the failure found it: later callers get "state is locked".
        lock->mark_broken();
        replies.assign(batch.size(), Result<Json>(fail(PROFILE_STATE_LOCKED_TEXT)));
      }
    }
    lock.reset();
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->done(std::move(replies[i]));
  }
}

}  // namespace

// A batch over many instances appends a record per instance, each answered only once it is committed. Each
// commit waits for the disk, so records are queued and committed together: one worker commits whatever has
// queued up, round after round, and no caller holds a worker while its record waits.
void profile_usage_enqueue(const std::shared_ptr<ProfileLibraryState>& library, UsageInput input, UsageDone done) {
  bool start = false;
  {
    std::lock_guard g(library->usage_mutex);
    library->usage_pending.push_back(std::make_shared<PendingUsage>(PendingUsage{std::move(input), std::move(done)}));
    start = !std::exchange(library->usage_committing, true);
  }
  if (start) boost::asio::post(Runtime::global().blocking_executor(), [library] { commit_queued(library); });
}

Result<Json> profile_usage_append(const std::shared_ptr<ProfileLibraryState>& library, const UsageInput& input) {
  std::promise<Result<Json>> reply;
  auto answered = reply.get_future();
  profile_usage_enqueue(library, input, [&reply](Result<Json> r) { reply.set_value(std::move(r)); });
  return answered.get();
}

boost::asio::awaitable<Result<Json>> profile_usage_append_async(std::shared_ptr<ProfileLibraryState> library,
                                                               UsageInput input) {
  std::optional<Result<Json>> out;
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto initiation = [&library, &input, &out](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    profile_usage_enqueue(library, std::move(input), [shared, &out](Result<Json> r) {
      out.emplace(std::move(r));
      // The caller's coroutine goes on on its own executor, not on the worker that committed.
      auto ex = boost::asio::get_associated_executor(*shared);
      boost::asio::post(ex, [shared]() mutable { std::move(*shared)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                    boost::asio::use_awaitable);
  co_return std::move(*out);
}

Result<OrderedJson> profile_usage_list(ProfileLibraryState& library, const std::string& profile_id,
                                       std::optional<std::int64_t> limit) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  auto st = (*lock)->db.prepare(
      "SELECT id, profile_id, device, host_ip, api_port, ok, message, used_at FROM real_profile_usage "
      "WHERE profile_id = ?1 ORDER BY used_at DESC, rowid DESC LIMIT ?2");
  if (!st) return st.failure();
  st->bind(1, profile_id).bind(2, limit.value_or(PROFILE_USAGE_LIST_DEFAULT));
  OrderedJson out = OrderedJson::array();
  auto text_or_null = [&](int c) { return st->is_null(c) ? OrderedJson(nullptr) : OrderedJson(st->text(c)); };
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    OrderedJson use = OrderedJson::object();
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
