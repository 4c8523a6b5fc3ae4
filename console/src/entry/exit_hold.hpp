#pragma once
// The exit hold: the first exit request that finds keyboard restores pending or any keyboard session entry is
// held once while a task gives the devices their previous input methods back; every later request goes
// through. A restart is never held (the application ignores the hold), but it still starts the task.
#include "shell/run_event.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

namespace vornale {

// Set by a single swap when an exit is held; never reset.
extern std::atomic<bool> exit_restore_started;

struct ExitHoldHooks {
  // Pending restore records (a failed read counts as none).
  std::function<Result<std::size_t>(AppHandle&)> pending_restores;
  // Keyboard session entries (closed ones too), or nothing when their registry is not registered.
  std::function<std::optional<std::size_t>(AppHandle&)> live_sessions;
  // Starts the restore task on the async runtime with the code to exit with afterwards; does not wait.
  std::function<void(AppHandle&, int)> start_restore_task;
};

// The hooks of the keyboard subsystem.
ExitHoldHooks keyboard_exit_hooks();

void on_exit_requested(AppHandle& app, ExitRequest& request, const ExitHoldHooks& hooks,
                       std::atomic<bool>& started = exit_restore_started);

}  // namespace vornale
