/*
 * Answers a status request by joining what the device reports with the previous input method on
 * record for it; an unreadable record file fails the command before the device is queried.
 */
#include "ime/ime_status_command.hpp"

#include "ime/ime_queries.hpp"
#include "ime/keyboard_pool.hpp"
#include "ime/restore_records.hpp"

namespace vornale {

boost::asio::awaitable<Result<Json>> ime_status(AppHandle& app, std::string adb_host, std::string adb_port) {
  const std::string device = adb_host + ":" + adb_port;
  auto records = read_ime_restore_records(app);
  if (!records) co_return records.failure();
  std::optional<std::string> previous;
  if (auto it = records->find(device); it != records->end()) previous = it->second;
  const std::string adb = ime_adb_path(app);
  // Stays empty if the worker throws, which keeps a crashed task apart from a query that returned
  // an error.
  std::optional<Result<ImeStatus>> status;
  try {
    status.emplace(co_await run_keyboard_blocking([&] { return query_ime_status(adb, device); }));
  } catch (...) {
  }
  if (!status) co_return fail(STATUS_TASK_CRASHED_TEXT);
  if (!*status) co_return status->failure();
  co_return ime_status_json(**status, previous);
}

}  // namespace vornale
