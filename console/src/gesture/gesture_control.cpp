/*
 * Starts, reports on and steers gesture runs by looking them up in the registry and changing their
 * shared state. A start checks the whole plan before it registers anything, then hands the run to
 * the driver coroutine and returns without waiting for it. Later requests act through that state:
 * under the run's state lock they set pause or stop flags, or queue further rounds. When that lock
 * cannot be had, they change nothing and report no error.
 */
#include "gesture/gesture_control.hpp"

#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_driver.hpp"
#include "support/runtime.hpp"

namespace vornale {

namespace {

// True only when the row was found. No app, no database, a broken lock and a failed query all read
// as not stored, so the id check then rests on the registry alone.
bool stored(AppHandle* app, const std::string& id) {
  auto db = app ? app->states().try_get<AliasDb>() : nullptr;
  if (!db) return false;
  auto lock = db->db.lock();
  if (!lock) return false;
  auto st = (*lock)->prepare("SELECT 1 FROM rpa_gesture_run WHERE id = ?1");
  if (!st) return false;
  st->bind(1, id);
  auto row = st->step();
  return row && *row;
}

// The pointer reaches into the run's device list, so the caller keeps the state lock while using
// it. Of two devices with the same machine, the first is taken.
GestureDeviceState* first_device(GestureRunState& s, const std::string& machine) {
  for (auto& d : s.devices) {
    if (d.machine == machine) return &d;
  }
  return nullptr;
}

}  // namespace

Result<std::string> gesture_run_start(AppHandle* app, GestureRunRegistry& runs, const RunPlan& plan) {
  if (plan.devices.empty()) return fail(GESTURE_NO_TARGETS_TEXT);
  for (const auto& d : plan.devices) {
    if (d.machine.empty() || d.host_ip.empty()) return fail("设备 " + plan_device_debug(d) + " 缺少 machine/hostIp");
    if (d.rounds.empty()) return fail("设备 " + d.machine + " 没有计划（前端要先采样）");
  }
  // Two starts in one millisecond would share an id: take the first ms from now that no run has.
  std::uint64_t ms = gesture_now_ms();
  GestureRunPtr run;
  for (;; ++ms) {
    const std::string id = "grun_" + std::to_string(ms);
    if (gesture_run_get(runs, id) || stored(app, id)) continue;
    run = gesture_run_make(plan, id, gesture_now_ms());
    // The checks above reserve nothing. Another start can register the id in between, so TAKEN
    // moves on, for example from grun_1000 to grun_1001.
    if (gesture_run_insert_new(runs, run) != Insert::TAKEN) break;
  }
  Runtime::global().spawn(gesture_run_task(app, run, plan.devices.size(), run->concurrency, plan.stagger_max_ms));
  return run->id;
}

// An unknown id gives an empty array, not an error, and a run without a snapshot is left out.
OrderedJson gesture_run_status(GestureRunRegistry& runs, const std::optional<std::string>& run_id) {
  OrderedJson out = OrderedJson::array();
  std::vector<GestureRunPtr> list;
  if (run_id) {
    if (auto run = gesture_run_get(runs, *run_id)) list.push_back(run);
  } else {
    list = gesture_run_list(runs);
  }
  for (auto& run : list) {
    if (auto snap = gesture_run_snapshot_now(*run)) out.push_back(gesture_snapshot_json(*snap));
  }
  return out;
}

Result<std::uint64_t> gesture_run_supply(GestureRunRegistry& runs, const std::string& run_id,
                                         const std::vector<SupplyItem>& items) {
  auto run = gesture_run_get(runs, run_id);
  if (!run) return fail(GESTURE_SUPPLY_MISSING_TEXT);
  auto lock = run->state.lock();
  if (!lock) return std::uint64_t{0};
  auto& s = **lock;
  std::uint64_t count = 0;
  for (const auto& item : items) {
    GestureDeviceState* d = first_device(s, item.machine);
    // Rounds for a device that has ended or been stopped would never be replayed.
    if (!d || d->runner_ended || d->stop_flag->load() || run->stop_flag->load() || s.ended) continue;
    d->pending_rounds.insert(d->pending_rounds.end(), item.rounds.begin(), item.rounds.end());
    // Only accepted rounds count: 3 for a live device and 2 for an ended one answer 3.
    count += item.rounds.size();
  }
  gesture_run_log(s, "补计划 " + std::to_string(count) + " 轮");
  return count;
}

Result<void> gesture_run_pause(GestureRunRegistry& runs, const std::string& run_id, bool paused,
                               const std::optional<std::string>& machine) {
  auto run = gesture_run_get(runs, run_id);
  if (!run) return fail(GESTURE_RUN_MISSING_TEXT);
  auto lock = run->state.lock();
  if (!lock) return {};
  auto& s = **lock;
  if (s.ended) return {};
  if (!machine) {
    // The devices' own flags stay as they are, so resuming the run does not clear a pause set on a
    // single device.
    run->pause_flag->store(paused);
    s.phase = paused ? "paused" : "running";
    gesture_run_log(s, paused ? "已暂停" : "已继续");
    return {};
  }
  GestureDeviceState* d = first_device(s, *machine);
  if (!d || d->runner_ended) return {};
  d->pause_flag->store(paused);
  d->message = paused ? "已暂停（手动）" : "";
  d->phase = paused ? "paused" : "running";
  return {};
}

Result<void> gesture_run_stop(GestureRunRegistry& runs, const std::string& run_id,
                              const std::optional<std::string>& machine) {
  auto run = gesture_run_get(runs, run_id);
  if (!run) return fail(GESTURE_RUN_MISSING_TEXT);
  auto lock = run->state.lock();
  if (!lock) return {};
  auto& s = **lock;
  if (s.ended) return {};
  if (!machine) {
    run->stop_flag->store(true);
    s.phase = "stopping";
    gesture_run_log(s, "收到停止请求（各台在当前手势后收手）");
    return {};
  }
  GestureDeviceState* d = first_device(s, *machine);
  if (!d || d->runner_ended) return {};
  d->stop_flag->store(true);
  // Rounds still queued are dropped. The driver keeps the phase "stopped" even if the runner then
  // ends with an exception.
  d->pending_rounds.clear();
  d->phase = "stopped";
  d->message = "已停止（单台）";
  return {};
}

}  // namespace vornale
