// The gesture engine's command entries: each reads its arguments in order, then calls its handler.
#include "commands/families.hpp"
#include "gesture/gesture_control.hpp"
#include "gesture/gesture_persist.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t GESTURE = 9;
using S = std::string;

Reply start(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto plan = a.get<RunPlan>("plan");
  if (!a.ok()) return a.failure();
  auto id = gesture_run_start(a.app(), *runs, *plan);
  if (!id) return id.failure();
  return Json(*id);
}
Reply status(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto id = a.get_optional<S>("runId");
  if (!a.ok()) return a.failure();
  return ordered_reply(gesture_run_status(*runs, *id));
}
Reply supply(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto id = a.get<S>("runId");
  auto items = a.get<std::vector<SupplyItem>>("items");
  if (!a.ok()) return a.failure();
  auto n = gesture_run_supply(*runs, *id, *items);
  if (!n) return n.failure();
  return Json(*n);
}
Reply pause(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto id = a.get<S>("runId");
  auto paused = a.get<bool>("paused");
  auto machine = a.get_optional<S>("machine");
  if (!a.ok()) return a.failure();
  auto r = gesture_run_pause(*runs, *id, *paused, *machine);
  if (!r) return r.failure();
  return Json(nullptr);
}
Reply stop(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto id = a.get<S>("runId");
  auto machine = a.get_optional<S>("machine");
  if (!a.ok()) return a.failure();
  auto r = gesture_run_stop(*runs, *id, *machine);
  if (!r) return r.failure();
  return Json(nullptr);
}
Reply remove(Args& a) {
  auto runs = a.state<GestureRunRegistry>("runs");
  auto id = a.get<S>("runId");
  if (!a.ok()) return a.failure();
  gesture_run_remove_id(*runs, *id);
  return Json(nullptr);
}
Reply history(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto limit = a.get_optional<std::uint32_t>("limit");
  if (!a.ok()) return a.failure();
  return gesture_run_history(*db, limit->value_or(20));
}
Reply dismiss(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("runId");
  auto reason = a.get_optional<S>("reason");
  if (!a.ok()) return a.failure();
  return gesture_run_dismiss(*db, *id, reason->value_or(GESTURE_DISMISS_DEFAULT_REASON));
}

constexpr std::array ROWS = {
    sync_command("gesture_run_start", GESTURE, start),
    sync_command("gesture_run_status", GESTURE, status),
    sync_command("gesture_run_supply", GESTURE, supply),
    sync_command("gesture_run_pause", GESTURE, pause),
    sync_command("gesture_run_stop", GESTURE, stop),
    sync_command("gesture_run_remove", GESTURE, remove),
    sync_command("gesture_run_history", GESTURE, history),
    sync_command("gesture_run_dismiss", GESTURE, dismiss),
};

}  // namespace

std::span<const CommandRow> gesture_commands() { return ROWS; }

}  // namespace vornale
