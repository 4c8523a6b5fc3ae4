/*
 * Switches a device to the console's input method and ties a keyboard session to it. ime_deploy
 * opens the session, takes the device's lock and runs deploy_ime_job on a worker, which records
 * the old input method, then installs, enables and selects in that order. Success adds the session
 * to the lock's bound set, which later input is checked against. A failed job or a vanished window
 * instead restores the old input method, unless another session is still bound. The shared closed
 * flag lets a long run stop between steps.
 */
#include "ime/ime_deploy.hpp"

#include "ime/ime_adb_request.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_restore.hpp"
#include "ime/keyboard_pool.hpp"
#include "ime/keyboard_sessions.hpp"
#include "ime/restore_records.hpp"
#include "support/utf8_lossy.hpp"

#include <algorithm>
#include <cstdlib>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr int ENABLE_ATTEMPTS = 20;
constexpr std::chrono::seconds ENABLE_PHASE_LIMIT{20};
constexpr int SELECT_ATTEMPTS = 5;

// The error_code overload turns an unreadable or missing path into false instead of an exception.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_closed(const std::shared_ptr<std::atomic<bool>>& closed) { return closed && closed->load(); }

Result<void> install_package(const std::string& adb, const std::string& device, const fs::path& package) {
  auto out = ime_adb_request(adb, device, {"install", "-r", "-d", package.string()}, IME_INSTALL_TIMEOUT);
  if (!out) return out.failure();
  if (out->find("Success") == std::string::npos) return fail(INSTALL_FAILED_TEXT);
  auto version = query_ime_version(adb, device);
  if (!version) return version.failure();
  // adb's "Success" is not enough: the version is read back from the device, and an absent one
  // fails the comparison just as a different one does.
  if (*version != std::optional<std::uint64_t>(IME_EXPECTED_VERSION)) return fail(INSTALL_FAILED_TEXT);
  return {};
}

// The result of `ime enable` is ignored, and only the service showing up in the enabled list ends
// the loop well. Pauses grow from 300 ms by 250 ms up to 1800 ms. If they last as long as asked,
// the first 15 add up to 21750 ms, so the 20 second limit ends the loop before the attempt count
// does.
Result<void> enable_service(const std::string& adb, const std::string& device,
                            const std::shared_ptr<std::atomic<bool>>& closed) {
  KeyboardTiming& timing = keyboard_timing();
  const auto started = timing.now();
  for (int n = 0;; ++n) {
    if (n == ENABLE_ATTEMPTS) return fail(ENABLE_TIMEOUT_TEXT);
    if (is_closed(closed)) return fail(DEPLOY_CANCELLED_TEXT);
    if (timing.now() - started > ENABLE_PHASE_LIMIT) return fail(ENABLE_TIMEOUT_TEXT);
    (void)ime_adb_request(adb, device, adb_shell_args("ime enable " + std::string(IME_SERVICE_ID)),
                          IME_REQUEST_TIMEOUT);
    auto enabled = ime_service_enabled(adb, device);
    if (enabled && *enabled) return {};
    timing.pause(std::chrono::milliseconds(300 + 250 * std::min(n, 6)));
  }
}

// A failed `ime set` is only remembered for the final message, since the default read back
// afterwards decides. A failed read ends the loop at once. Pauses run 300, 500, 700, 900 and 1100
// ms.
Result<std::string> select_service(const std::string& adb, const std::string& device,
                                   const std::shared_ptr<std::atomic<bool>>& closed) {
  std::string last_set_error;
  for (int n = 0; n < SELECT_ATTEMPTS; ++n) {
    if (is_closed(closed)) return fail(DEPLOY_CANCELLED_TEXT);
    auto set = ime_adb_request(adb, device, adb_shell_args("ime set " + std::string(IME_SERVICE_ID)),
                               IME_REQUEST_TIMEOUT);
    if (!set) last_set_error = set.error();
    auto current = query_default_ime(adb, device);
    if (!current) return current.failure();
    if (is_own_ime_service(*current)) return *current;
    keyboard_timing().pause(std::chrono::milliseconds(300 + 200 * n));
  }
  return fail(std::string(SELECT_FAILED_TEXT) + (last_set_error.empty() ? "" : ": " + last_set_error));
}

bool session_gone(AppHandle& app, const std::string& window_label, const std::shared_ptr<std::atomic<bool>>& closed) {
  return closed->load() || !app.window_exists(window_label);
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<void> record_previous_ime(AppHandle& app, const std::string& device, const std::string& id) {
  // Recording the console's own service would make a later restore select the very input method it
  // is meant to replace.
  if (is_own_ime_service(id)) return {};
  // Held from the read to the save, because the whole record set is written back and a change made
  // in between by another holder would be lost.
  std::lock_guard lock(restore_records_mutex());
  auto records = read_ime_restore_records(app);
  if (!records) return records.failure();
  // try_emplace keeps an existing entry, so a second deploy cannot overwrite the input method
  // recorded by the first.
  records->try_emplace(device, id);
  const auto path = restore_records_path(app);
  if (!path) return fail(RESTORE_UNLOCATED_TEXT);
  return save_restore_records(*path, *records);
}

Result<fs::path> locate_ime_package(AppHandle& app) {
  if (const char* env = std::getenv(IME_APK_ENV)) {
    const std::string_view text(env);
    // A path that the lossy conversion would alter, or that names no regular file, is passed over
    // and the search goes on.
    if (utf8_lossy(text) == text && names_regular_file(fs::path(std::string(text)))) return fs::path(std::string(text));
  }
  if (auto resources = app.resource_dir()) {
    const fs::path bundled = *resources / "resources" / "adb-ime" / IME_PACKAGE_FILE;
    if (names_regular_file(bundled)) return bundled;
  }
  const fs::path built = fs::path(VORNALE_CONSOLE_SOURCE_DIR) / ".." / "tools" / "adb-ime" / "dist" / IME_PACKAGE_FILE;
  if (names_regular_file(built)) return built;
  return fail(PACKAGE_NOT_FOUND_TEXT);
}

Result<ImeStatus> deploy_ime_job(AppHandle& app, const std::string& device, bool force_install,
                                 const std::shared_ptr<std::atomic<bool>>& closed) {
  const std::string adb = ime_adb_path(app);
  auto previous = query_default_ime(adb, device);
  if (!previous) return previous.failure();
  // The record is saved before anything on the device changes, so a failure in a later step still
  // leaves something to restore from.
  if (auto recorded = record_previous_ime(app, device, *previous); !recorded) return recorded.failure();
  if (is_own_ime_service(*previous)) {
    // Already on the console's input method: an empty record still makes a later restore pick one.
    auto records = read_ime_restore_records(app);
    if (!records) return records.failure();
    if (!records->contains(device)) {
      if (auto recorded = record_previous_ime(app, device, ""); !recorded) return recorded.failure();
    }
  }

  // Looked up even when no install turns out to be needed, so a missing package ends the job here
  // with the device still unchanged.
  auto package = locate_ime_package(app);
  if (!package) return package.failure();
  if (is_closed(closed)) return fail(DEPLOY_CANCELLED_TEXT);

  auto status = query_ime_status(adb, device);
  if (!status) return status.failure();
  // A newer package is refused before the install step, whose -d flag would allow a downgrade,
  // even when force_install is set.
  if (status->version && *status->version > IME_EXPECTED_VERSION) return fail(DEVICE_IME_NEWER_TEXT);
  if (status->version != std::optional<std::uint64_t>(IME_EXPECTED_VERSION) || force_install) {
    if (auto installed = install_package(adb, device, *package); !installed) return installed.failure();
  }
  if (is_closed(closed)) return fail(DEPLOY_CANCELLED_TEXT);

  if (!status->enabled && status->current != IME_SERVICE_ID) {
    if (auto enabled = enable_service(adb, device, closed); !enabled) return enabled.failure();
  }
  auto current = select_service(adb, device, closed);
  if (!current) return current.failure();
  // Put together from what the steps have established, without another round of queries.
  return ImeStatus{true, true, *current, IME_EXPECTED_VERSION};
}

boost::asio::awaitable<Result<Json>> ime_deploy(AppHandle& app, ImeSessions& sessions, std::string window_label,
                                                std::string adb_host, std::string adb_port, bool force_install,
                                                std::string session_id) {
  const std::string device = adb_host + ":" + adb_port;
  const std::string entry = ime_session_entry(window_label, session_id);
  if (!is_valid_session_id(session_id)) co_return fail(SESSION_ID_INVALID_TEXT);
  // Opened before waiting for the lock, so that a close during the wait can be seen through the
  // flag right after it.
  auto opened = open_ime_session(sessions, entry, window_label);
  if (!opened) co_return opened.failure();
  const std::shared_ptr<std::atomic<bool>> closed = *opened;

  std::shared_ptr<ImeDeviceLock> lock = ime_device_lock(sessions, device);
  AsyncMutex::Guard held = co_await lock->mutex.lock();
  if (session_gone(app, window_label, closed)) co_return fail(WINDOW_GONE_TEXT);

  std::optional<Result<ImeStatus>> job;
  try {
    // The lambda borrows this coroutine's locals, which stay alive because the frame is suspended
    // until the worker is done. An exception leaves job empty.
    job.emplace(co_await run_keyboard_blocking([&] { return deploy_ime_job(app, device, force_install, closed); }));
  } catch (...) {
  }
  if (!job) co_return fail(DEPLOY_TASK_CRASHED_TEXT);

  // Checked again because the window may have closed while the job ran; a finished job is then
  // undone, not bound.
  const bool gone = session_gone(app, window_label, closed);
  if (*job && !gone) {
    lock->bound.insert(entry);
  } else {
    // Other bound sessions still need the console's input method, so only the last one out
    // restores. The result is dropped, and the caller gets the reason for the deploy's end.
    if (lock->bound.empty()) {
      try {
        (void)co_await run_keyboard_blocking([&] { return restore_device_ime(app, device, std::nullopt); });
      } catch (...) {
      }
    }
    // When gone is false the job itself has failed, so error() is there to read.
    co_return fail(gone ? std::string(DEPLOY_ABANDONED_TEXT) : job->error());
  }
  // Input waiting for this device can go ahead while the reply is built.
  held.release();

  auto records = read_ime_restore_records(app);
  if (!records) co_return records.failure();
  std::optional<std::string> previous;
  if (auto it = records->find(device); it != records->end()) previous = it->second;
  co_return Json{{"ok", true}, {"status", ime_status_json(**job, previous)}};
}

}  // namespace vornale
