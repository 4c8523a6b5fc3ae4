/*
 * Delivers keyboard input to one device or to many at once, letting a device take one input at a
 * time. Both ime_send_text and ime_device_input go through locked_input, which waits for the
 * device's lock, checks that the session is bound and runs the blocking broadcast on a worker.
 * ime_fan_out spawns a task per distinct device, and their answers come back through a shared
 * queue, so one device's failure does not hold back the others' results.
 */
#include "ime/ime_input.hpp"

#include "ime/keyboard_pool.hpp"
#include "ime/keyboard_sessions.hpp"
#include "support/bounded_queue.hpp"

#include <chrono>
#include <set>

namespace vornale {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One instance's input: its lock, the session check, the broadcasts. Nothing when the worker task crashed.
boost::asio::awaitable<Result<std::size_t>> locked_input(AppHandle& app, ImeSessions& sessions,
                                                         const std::string& entry, const std::string& device,
                                                         const ImeInput& input) {
  std::shared_ptr<ImeDeviceLock> lock = ime_device_lock(sessions, device);
  AsyncMutex::Guard held = co_await lock->mutex.lock();
  // Checked only once the lock is held, since a deploy changes the bound set under the same lock;
  // a session that has not finished its deploy is refused here.
  if (!lock->bound.contains(entry)) co_return fail(SESSION_NOT_READY_TEXT);
  const std::string adb = ime_adb_path(app);
  std::optional<Result<std::size_t>> sent;
  try {
    sent.emplace(co_await run_keyboard_blocking([&] { return broadcast_ime_input(adb, device, input); }));
  } catch (...) {
  }
  // Kept apart from an ordinary failure: the broadcast may have reached the device before the
  // exception, so the outcome is unknown.
  if (!sent) co_return fail(INPUT_TASK_CRASHED_TEXT);
  co_return std::move(*sent);
}

}  // namespace

boost::asio::awaitable<Json> ime_device_input(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                              std::string session_id, std::string device, ImeInput input) {
  // Started before the lock is awaited, so the reported time includes waiting behind other input
  // to the same device.
  const auto start = Clock::now();
  const std::string entry = ime_session_entry(window_label, session_id);
  Result<std::size_t> sent = co_await locked_input(app, sessions, entry, device, input);
  Json result = Json::object();
  result["device"] = device;
  result["ok"] = sent.ok();
  if (sent) result["chunks"] = *sent;
  else result["error"] = sent.error();
  result["ms"] = ms_since(start);
  co_return result;
}

namespace {

// Parameters by value: they live in the task's own frame for as long as it runs.
boost::asio::awaitable<void> fan_out_task(AppHandle& app, ImeSessions& sessions,
                                          std::shared_ptr<BoundedQueue<Json>> finished, std::string window_label,
                                          std::string session_id, std::string device, ImeInput input) {
  Json result;
  try {
    result = co_await ime_device_input(app, sessions, window_label, session_id, device, input);
  } catch (...) {
    // A task that ended without an answer would leave ime_fan_out waiting for one, so a substitute
    // is queued.
    result = Json{{"ok", false}, {"device", "unknown"}, {"error", INPUT_RESULT_LOST_TEXT}};
  }
  (void)finished->try_send(std::move(result));
}

}  // namespace

boost::asio::awaitable<Result<Json>> ime_fan_out(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                 std::string session_id, std::vector<std::string> devices,
                                                 ImeInput input) {
  // The set drops repeated devices, which would otherwise get the input twice, and the limit
  // applies to what is left: 130 entries with two repeats make 128 and pass.
  const std::set<std::string> keys(devices.begin(), devices.end());
  if (keys.size() > IME_FAN_OUT_LIMIT) co_return fail(FAN_OUT_LIMIT_TEXT);
  const auto start = Clock::now();

  // Each instance's task answers into the queue as it finishes; a task that dies still answers.
  auto finished = std::make_shared<BoundedQueue<Json>>(keys.size() + 1);
  for (const std::string& device : keys) {
    Runtime::global().spawn(fan_out_task(app, sessions, finished, window_label, session_id, device, input));
  }

  Json results = Json::array();
  Json failed = Json::array();
  // One receive per spawned task, in order of completion, so results need not follow the order of
  // devices.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::optional<Json> result = co_await finished->recv();
    if (!result) break;
    const Json* ok = result->contains("ok") ? &(*result)["ok"] : nullptr;
    // An answer with a missing or non-boolean "ok" counts as failed. It is copied here before the
    // next line moves it away.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) failed.push_back(*result);
    results.push_back(std::move(*result));
  }
  Json reply = Json::object();
  // With no devices this is true and the total is 0.
  reply["ok"] = failed.empty();
  reply["total"] = results.size();
  reply["failed"] = std::move(failed);
  reply["results"] = std::move(results);
  reply["ms"] = ms_since(start);
  co_return reply;
}

bool is_valid_ime_key(std::int32_t keycode, std::int32_t action) {
  // The unsigned casts fold the lower bound into the upper one: -1 becomes 4294967295 and fails.
  return static_cast<std::uint32_t>(keycode) <= 288 && static_cast<std::uint32_t>(action) <= 1;
}

boost::asio::awaitable<Result<Json>> ime_send_text(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                   std::string adb_host, std::string adb_port, std::string text,
                                                   std::string session_id) {
  const std::string device = adb_host + ":" + adb_port;
  const auto start = Clock::now();
  const std::string entry = ime_session_entry(window_label, session_id);
  const ImeInput input = ImeText{std::move(text)};
  Result<std::size_t> sent = co_await locked_input(app, sessions, entry, device, input);
  // Unlike ime_device_input, which puts the error into its JSON, this passes the failure on as the
  // command's own. An empty text succeeds with 0 chunks, but only for a bound session.
  if (!sent) co_return sent.failure();
  co_return Json{{"ok", true}, {"chunks", *sent}, {"ms", ms_since(start)}};
}

}  // namespace vornale
