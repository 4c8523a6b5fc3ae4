#include "entry/exit_hold.hpp"

#include "ime/ime_release.hpp"
#include "ime/keyboard_sessions.hpp"
#include "ime/restore_records.hpp"
#include "support/runtime.hpp"

namespace vornale {

std::atomic<bool> exit_restore_started{false};

ExitHoldHooks keyboard_exit_hooks() {
  ExitHoldHooks hooks;
  hooks.pending_restores = [](AppHandle& app) -> Result<std::size_t> {
    auto records = read_ime_restore_records(app);
    if (!records) return records.failure();
    return records->size();
  };
  hooks.live_sessions = [](AppHandle& app) -> std::optional<std::size_t> {
    // Every session entry of the process counts, closed ones included.
    auto sessions = app.states().try_get<ImeSessions>();
    if (!sessions) return std::nullopt;
    return ime_session_entries(*sessions, std::nullopt).size();
  };
  hooks.start_restore_task = [](AppHandle& app, int code) {
    Runtime::global().spawn(exit_restore_task(app, code));
  };
  return hooks;
}

void on_exit_requested(AppHandle& app, ExitRequest& request, const ExitHoldHooks& hooks, std::atomic<bool>& started) {
  auto pending = hooks.pending_restores(app);
  const bool restores_pending = pending.ok() && *pending > 0;
  if (!restores_pending) {
    const auto live = hooks.live_sessions(app);
    if (!live || *live == 0) return;
  }
  if (started.exchange(true)) return;
  request.prevent_exit();
  hooks.start_restore_task(app, request.code().value_or(0));
}

}  // namespace vornale
