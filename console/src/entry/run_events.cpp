#include "entry/run_events.hpp"

#include "entry/exit_hold.hpp"
#include "gesture/gesture_persist.hpp"
#include "ime/ime_release.hpp"

namespace vornale {

namespace {

AdbStopHook& adb_stop_slot() {
  static AdbStopHook hook;
  return hook;
}

}  // namespace

void set_adb_stop_hook(AdbStopHook hook) { adb_stop_slot() = std::move(hook); }

void on_run_event(AppHandle& app, RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::EXIT_REQUESTED:
      if (event.exit_request) on_exit_requested(app, *event.exit_request, keyboard_exit_hooks());
      break;
    case RunEventKind::EXIT:
      // Every orderly end passes here (last window closed, SIGTERM, SIGINT, the update's restart): the gesture
      // runs are saved once more while the main database is still open, so that no round run since their last
      // periodic save is lost. Whether or not an exit was held before; a failure to stop adb changes nothing here.
      gesture_runs_save_at_exit(app);
      if (adb_stop_slot()) adb_stop_slot()("app-exit", false);
      break;
    case RunEventKind::READY:
      break;
  }
}

void window_event_handler(AppHandle& app, const WindowEvent& event) {
  if (event.kind == WindowEventKind::DESTROYED) release_window_sessions(app, event.label);
}

}  // namespace vornale
