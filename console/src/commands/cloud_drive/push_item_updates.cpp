/*
 * Records the state of a push item in the database and tells listeners about it. Database writes
 * run through run_blocking under the store lock, and a failed lock or statement is passed over in
 * silence. Events are skipped when the context has no event channel.
 */
#include "commands/cloud_drive/push_item_updates.hpp"

#include "support/runtime.hpp"

namespace vornale {

void send_push_item_event(const PushContext& c, const std::string& item_id, const OrderedJson& fields) {
  if (!c.events) return;
  OrderedJson m = OrderedJson::object();
  m["type"] = "push_item";
  m["taskId"] = c.task_id;
  m["itemId"] = item_id;
  // The given fields are copied last, so one named "type", "taskId" or "itemId" would replace the
  // value set above.
  for (const auto& [k, v] : fields.items()) m[k] = v;
  (void)c.events->send(m);
}

void send_push_progress(const PushContext& c, const std::string& item_id, std::int64_t transferred) {
  if (!c.events) return;
  OrderedJson m = OrderedJson::object();
  m["type"] = "push_progress";
  m["taskId"] = c.task_id;
  m["itemId"] = item_id;
  m["transferred"] = transferred;
  (void)c.events->send(m);
}

boost::asio::awaitable<void> update_push_item(const PushContext& c, std::string item_id, std::string status,
                                              std::optional<std::string> error, std::optional<std::int64_t> transferred,
                                              std::optional<std::string> note) {
  DriveState& state = *c.state;
  auto write = [&] {
    auto lock = state.store.lock();
    if (!lock) return;
    // An empty transferred or note keeps the stored value, but an empty error overwrites, which
    // clears an earlier message. finished_at is set only by a final status. This write sends no
    // event.
    auto st = (*lock)->db.prepare(
        "UPDATE drive_push_task_item SET status = ?2, error = ?3, transferred = COALESCE(?4, transferred),"
        " note = COALESCE(?5, note), finished_at = CASE WHEN ?2 IN ('success', 'failed', 'skipped', 'canceled')"
        " THEN datetime('now', 'localtime') ELSE finished_at END WHERE id = ?1");
    if (!st) return;
    st->bind(1, item_id).bind(2, status).bind(3, error).bind(5, note);
    if (transferred) st->bind(4, *transferred);
    else st->bind_null(4);
    (void)st->run();
  };
  co_await run_blocking(write);
}

boost::asio::awaitable<void> set_push_item_note(const PushContext& c, std::string item_id, std::string note) {
  DriveState& state = *c.state;
  auto write = [&] {
    auto lock = state.store.lock();
    if (!lock) return;
    auto st = (*lock)->db.prepare("UPDATE drive_push_task_item SET note = ?2 WHERE id = ?1");
    if (st) (void)st->bind(1, item_id).bind(2, note).run();
  };
  co_await run_blocking(write);
  OrderedJson fields = OrderedJson::object();
  fields["note"] = note;
  // Sent after the write has been attempted, and also when it failed.
  send_push_item_event(c, item_id, fields);
}

}  // namespace vornale
