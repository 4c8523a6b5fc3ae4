#include "ime/ime_release.hpp"

#include "ime/ime_restore.hpp"
#include "ime/keyboard_pool.hpp"
#include "ime/keyboard_sessions.hpp"
#include "ime/restore_records.hpp"
#include "support/bounded_queue.hpp"
#include "support/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace vornale {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// How much earlier than the exit deadline the exit restore stops waiting (a tenth of the deadline at most).
constexpr std::chrono::milliseconds EXIT_WAKE_MARGIN{50};

Json failure_entry(std::string device, std::string error) {
  return Json{{"device", std::move(device)}, {"error", std::move(error)}};
}

awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A restore on a keyboard worker; nothing when the worker task itself failed.
awaitable<std::optional<Result<std::string>>> restore_on_worker(AppHandle& app, const std::string& device) {
  std::optional<Result<std::string>> restored;
  try {
    restored.emplace(co_await run_keyboard_blocking([&] { return restore_device_ime(app, device, std::nullopt); }));
  } catch (...) {
  }
  co_return restored;
}

awaitable<Result<RestoreRecords>> read_records_on_worker(AppHandle& app) {
  co_return co_await run_keyboard_blocking([&] { return read_ime_restore_records(app); });
}

// One job of a pass; answers into the queue whatever happens (nothing means "nothing to report").
awaitable<void> job_task(AppHandle& app, std::string device, std::shared_ptr<ImeDeviceLock> lock,
                         std::set<std::string> entries, std::shared_ptr<BoundedQueue<std::optional<Json>>> finished) {
  std::optional<Json> outcome;
  try {
    outcome = co_await restore_device_job(app, device, lock, entries);
  } catch (...) {
    outcome = failure_entry("unknown", RESTORE_JOB_CRASHED_TEXT);
  }
  (void)finished->try_send(std::move(outcome));
}

awaitable<void> discard_pass(AppHandle& app, std::set<std::string> entries) {
  (void)co_await restore_sessions(app, std::move(entries));
}

awaitable<void> signalled_pass(AppHandle& app, std::set<std::string> entries,
                               std::shared_ptr<BoundedQueue<bool>> done) {
  (void)co_await restore_sessions(app, std::move(entries));
  (void)done->try_send(true);
}

}  // namespace

awaitable<Json> restore_sessions(AppHandle& app, std::set<std::string> entries) {
  Json failed = Json::array();
  std::shared_ptr<ImeSessions> sessions = app.states().try_get<ImeSessions>();
  if (!sessions) co_return Json{{"ok", true}, {"failed", std::move(failed)}};  // registered at start-up
  close_ime_sessions(*sessions, entries);

  const auto locks = ime_device_locks(*sessions);
  auto finished = std::make_shared<BoundedQueue<std::optional<Json>>>(locks.size() + 1);
  for (const auto& [device, lock] : locks) Runtime::global().spawn(job_task(app, device, lock, entries, finished));
  for (std::size_t i = 0; i < locks.size(); ++i) {
    std::optional<std::optional<Json>> outcome = co_await finished->recv();
    if (!outcome) break;
    if (*outcome) failed.push_back(std::move(**outcome));
  }
  const bool ok = failed.empty();
  co_return Json{{"ok", ok}, {"failed", std::move(failed)}};
}

awaitable<std::optional<Json>> restore_device_job(AppHandle& app, std::string device,
                                                  std::shared_ptr<ImeDeviceLock> lock, std::set<std::string> entries) {
  AsyncMutex::Guard held = co_await lock->mutex.lock();
  bool held_by_ended = false;
  for (const std::string& entry : entries) held_by_ended = lock->bound.erase(entry) > 0 || held_by_ended;
  if (!lock->bound.empty()) co_return std::nullopt;

  Result<RestoreRecords> records = co_await read_records_on_worker(app);
  if (!records) co_return failure_entry(device, records.error());
  if (!records->contains(device) && !held_by_ended) co_return std::nullopt;

  std::optional<Result<std::string>> restored = co_await restore_on_worker(app, device);
  if (!restored) co_return failure_entry(device, RESTORE_JOB_CRASHED_TEXT);
  if (!*restored) co_return failure_entry(device, restored->error());
  co_return std::nullopt;
}

awaitable<void> exit_restore_task(AppHandle& app, int exit_code) {
  // The deadline counts from the start of this task. A timer fires late, never early, so the wait ends a little
  // before it: the exit itself is then requested within the deadline, not a timer's lateness after it.
  const auto started = std::chrono::steady_clock::now();
  const auto budget = keyboard_timing().exit_deadline;
  const auto wake_at = started + budget - std::min(EXIT_WAKE_MARGIN, budget / 10);
  std::set<std::string> entries;
  if (auto sessions = app.states().try_get<ImeSessions>()) entries = ime_session_entries(*sessions, std::nullopt);
  // The pass runs as its own task: at the deadline the exit goes on and the pass ends with the process.
  auto done = std::make_shared<BoundedQueue<bool>>(1);
  Runtime::global().spawn(signalled_pass(app, std::move(entries), done));
  (void)co_await (done->recv() || sleep_until(wake_at));
  app.request_exit(exit_code);
}

awaitable<void> ime_recovery_pass(AppHandle& app) {
  Result<RestoreRecords> records = co_await read_records_on_worker(app);
  if (!records) co_return;
  std::shared_ptr<ImeSessions> sessions = app.states().try_get<ImeSessions>();
  if (!sessions) co_return;
  for (const auto& [device, previous] : *records) {
    std::shared_ptr<ImeDeviceLock> lock = ime_device_lock(*sessions, device);
    AsyncMutex::Guard held = lock->mutex.try_lock();
    if (!held) continue;  // busy: keyboard work on the instance goes first
    if (!lock->bound.empty()) continue;  // a session still holds the instance
    std::optional<Result<std::string>> restored = co_await restore_on_worker(app, device);
    if (restored && *restored) app.emit(IME_RECOVERED_EVENT, Json{{"device", device}});
  }
}

awaitable<void> ime_recovery_loop(AppHandle& app) {
  for (;;) {
    co_await ime_recovery_pass(app);
    co_await sleep_for(keyboard_timing().recovery_pause);
  }
}

void start_ime_recovery_loop(AppHandle& app) { Runtime::global().spawn(ime_recovery_loop(app)); }

void release_window_sessions(AppHandle& app, std::string_view window_label) {
  std::shared_ptr<ImeSessions> sessions = app.states().try_get<ImeSessions>();
  if (!sessions) return;
  std::set<std::string> entries = ime_session_entries(*sessions, window_label);
  // Closed before the handler returns: a deployment of this window still waiting for a lock then stops.
  close_ime_sessions(*sessions, entries);
  Runtime::global().spawn(discard_pass(app, std::move(entries)));
}

awaitable<Json> ime_release_session(AppHandle& app, std::string window_label, std::string session_id) {
  std::set<std::string> entries{ime_session_entry(window_label, session_id)};
  co_return co_await restore_sessions(app, std::move(entries));
}

}  // namespace vornale
