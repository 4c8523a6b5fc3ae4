/*
 * Gives an instance its earlier input method back through adb shell commands. ime_restore gives up
 * one session's hold under the device's lock and goes on to restore_device_ime, on a keyboard
 * worker, only when no other session is bound. That function takes its target from the stored
 * record, the caller's argument or the installed list, switches to it and reads the default back.
 * The record is deleted last, so a failure at an earlier step leaves it in place for a later
 * attempt.
 */
#include "ime/ime_restore.hpp"

#include "ime/ime_adb_request.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_text.hpp"
#include "ime/ime_queries.hpp"
#include "ime/keyboard_pool.hpp"
#include "ime/keyboard_sessions.hpp"
#include "ime/restore_records.hpp"

namespace vornale {

namespace {

Result<std::string> shell(const std::string& adb, const std::string& device, std::string command) {
  return ime_adb_request(adb, device, adb_shell_args(std::move(command)), IME_REQUEST_TIMEOUT);
}

// The first installed input method other than the console's whose id is safe.
Result<std::string> pick_installed_ime(const std::string& adb, const std::string& device) {
  auto listed = shell(adb, device, "ime list -a -s");
  if (!listed) return listed.failure();
  for (const std::string& id : trimmed_lines(*listed)) {
    if (id != IME_SERVICE_ID && is_safe_ime_id(id)) return id;
  }
  return fail(NO_RESTORABLE_IME_TEXT);
}

// Reads the file again under the mutex instead of reusing the map loaded at the start of the
// restore. Adb requests ran in between, and a worker for another device may have rewritten the
// file; saving the older map would undo that change.
Result<void> remove_record(const std::filesystem::path& path, const std::string& device) {
  std::lock_guard lock(restore_records_mutex());
  auto records = load_restore_records(path);
  if (!records) return records.failure();
  records->erase(device);
  return save_restore_records(path, *records);
}

// The default is read back because requests that report no error do not prove that the switch
// took. Disabling the console's service comes last and its result is dropped: by then the target
// is confirmed as the default.
Result<void> switch_to(const std::string& adb, const std::string& device, const std::string& target) {
  // Quoted: "$Inner" of a nested class would otherwise be expanded away by the device's shell.
  if (auto r = shell(adb, device, "ime enable " + shell_quoted_ime_id(target)); !r) return r.failure();
  if (auto r = shell(adb, device, "ime set " + shell_quoted_ime_id(target)); !r) return r.failure();
  auto now = query_default_ime(adb, device);
  if (!now) return now.failure();
  if (*now != target) return fail(RESTORE_NOT_TAKEN_TEXT);
  (void)shell(adb, device, "ime disable " + std::string(IME_SERVICE_ID));
  return {};
}

}  // namespace

Result<std::string> restore_device_ime(AppHandle& app, const std::string& device,
                                       const std::optional<std::string>& previous_arg) {
  const auto path = restore_records_path(app);
  if (!path) return fail(RESTORE_UNLOCATED_TEXT);
  const std::string adb = ime_adb_path(app);
  auto records = load_restore_records(*path);
  if (!records) return records.failure();

  std::optional<std::string> previous = previous_arg;
  // A stored record wins over the caller's argument, which counts only for a device without one.
  if (auto it = records->find(device); it != records->end()) previous = it->second;

  auto current = query_default_ime(adb, device);
  if (!current) return current.failure();
  // When the default is already another input method, nothing is switched and only the record is
  // dropped below.
  if (current->empty() || *current == IME_SERVICE_ID) {
    std::string target;
    if (!previous || previous->empty() || *previous == "null" || is_own_ime_service(*previous)) {
      auto picked = pick_installed_ime(adb, device);
      if (!picked) return picked.failure();
      target = *picked;
    } else {
      // The id goes into a shell command, so an unsafe one ends the restore before any enable or
      // set is sent.
      if (!is_safe_ime_id(*previous)) return fail(PREVIOUS_UNSAFE_TEXT);
      target = *previous;
    }
    if (auto switched = switch_to(adb, device, target); !switched) return switched.failure();
  }

  auto verified = query_default_ime(adb, device);
  if (!verified) return verified.failure();
  if (verified->empty() || *verified == IME_SERVICE_ID) return fail(RESTORE_UNCONFIRMED_TEXT);
  if (auto removed = remove_record(*path, device); !removed) return removed.failure();
  return *verified;
}

boost::asio::awaitable<Result<Json>> ime_restore(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                 std::string adb_host, std::string adb_port,
                                                 std::optional<std::string> previous, std::string session_id) {
  const std::string device = adb_host + ":" + adb_port;
  const std::string entry = ime_session_entry(window_label, session_id);
  std::shared_ptr<ImeDeviceLock> lock = ime_device_lock(sessions, device);
  // Held until the coroutine ends, across the worker runs too, as restore_device_ime requires of
  // its caller.
  AsyncMutex::Guard held = co_await lock->mutex.lock();

  // The own entry goes first, so the next test sees only other holders: with main/1 and main/2
  // bound, releasing main/1 leaves main/2 and the reply is shared.
  const bool was_bound = lock->bound.erase(entry) > 0;
  if (!lock->bound.empty()) co_return Json{{"ok", true}, {"shared", true}};
  if (!was_bound) {
    // A file read (and maybe a wait on the records' lock): off the io threads, like every other records read.
    Result<RestoreRecords> records = co_await run_keyboard_blocking([&] { return read_ime_restore_records(app); });
    if (!records) co_return records.failure();
    if (!records->contains(device)) co_return Json{{"ok", true}, {"skipped", true}};
  }

  std::optional<Result<std::string>> restored;
  try {
    restored.emplace(co_await run_keyboard_blocking([&] { return restore_device_ime(app, device, previous); }));
  } catch (...) {
  }
  if (!restored) co_return fail(RESTORE_TASK_CRASHED_TEXT);
  if (!*restored) co_return restored->failure();
  co_return Json{{"ok", true}, {"current", **restored}};
}

}  // namespace vornale
