/*
 * Builds live gesture runs from plans, copies their state into snapshots for replies, and keeps
 * the registry that maps ids to runs. Changing state sits behind the run's lock, while the
 * settings copied at creation are read without it. A reply is made in two steps: the snapshot is
 * copied under the lock, then turned into JSON from the copy alone.
 */
#include "gesture/gesture_run.hpp"

#include "gesture/gesture_clock.hpp"

#include <algorithm>
#include <cstdio>

namespace vornale {

GestureRunPtr gesture_run_make(const RunPlan& plan, std::string id, std::uint64_t started_at_ms) {
  auto run = std::make_shared<GestureRun>();
  run->id = std::move(id);
  run->macro_name = plan.macro_name;
  run->payload_json = plan.payload_json;
  run->open_app = plan.open_app;
  run->wake_screen = plan.wake_screen;
  // A limit of 0 would let no device start, so it becomes 1.
  run->concurrency = std::max<std::uint64_t>(plan.concurrency, 1);
  run->started_at_ms = started_at_ms;
  auto lock = run->state.lock();
  for (const auto& d : plan.devices) {
    GestureDeviceState dev;
    dev.machine = d.machine;
    // The label prefixes the device's log lines, so an empty one falls back to the machine name.
    dev.label = d.label.empty() ? d.machine : d.label;
    dev.host_ip = d.host_ip;
    dev.pending_rounds.assign(d.rounds.begin(), d.rounds.end());
    (*lock)->devices.push_back(std::move(dev));
  }
  return run;
}

std::string gesture_log_stamp(std::uint64_t ms) {
  // Only the time of day is kept: 90061000 ms is 90061 s, which leaves 3661 after a whole day and
  // prints as 01:01:01.
  const std::uint64_t s = (ms / 1000) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(s / 3600), static_cast<unsigned>((s / 60) % 60),
                static_cast<unsigned>(s % 60));
  return buf;
}

void gesture_run_log(GestureRunState& s, const std::string& text) {
  // Measured before the push, so at 200 lines one is added and the oldest removed, and the log
  // stays at 200.
  const bool full = s.logs.size() >= GESTURE_LOG_LINES;
  s.logs.push_back(gesture_log_stamp(gesture_now_ms()) + " " + text);
  if (full) s.logs.pop_front();
}

GestureRunSnapshot gesture_run_snapshot(const GestureRun& run, const GestureRunState& s) {
  GestureRunSnapshot out;
  out.id = run.id;
  out.macro_name = run.macro_name;
  out.payload_json = run.payload_json;
  out.phase = s.phase;
  out.message = s.message;
  out.logs.assign(s.logs.begin(), s.logs.end());
  out.total = s.devices.size();
  for (const auto& d : s.devices) {
    // Both end phases count as done, so a failed device moves the total forward as much as a
    // stopped one.
    if (d.phase == "failed" || d.phase == "stopped") ++out.done;
    GestureDeviceSnapshot ds;
    ds.machine = d.machine;
    ds.label = d.label;
    ds.host_ip = d.host_ip;
    ds.phase = d.phase;
    ds.round = d.round;
    ds.fails = d.fails;
    ds.next_in_ms = d.next_in_ms;
    ds.last_sample = d.last_sample;
    ds.message = d.message;
    ds.remaining = d.pending_rounds.size();
    // At most five upcoming rounds are copied, which bounds the reply and the time under the lock;
    // remaining still gives the full queue length. With 12 rounds queued, 5 are copied and
    // remaining is 12.
    const std::size_t n = std::min<std::size_t>(5, d.pending_rounds.size());
    ds.next_rounds.assign(d.pending_rounds.begin(), d.pending_rounds.begin() + static_cast<std::ptrdiff_t>(n));
    out.devices.push_back(std::move(ds));
  }
  out.started_at_ms = run.started_at_ms;
  out.finished_at_ms = s.finished_at_ms;
  return out;
}

std::optional<GestureRunSnapshot> gesture_run_snapshot_now(GestureRun& run) {
  auto lock = run.state.lock();
  if (!lock) return std::nullopt;
  return gesture_run_snapshot(run, **lock);
}

OrderedJson gesture_snapshot_json(const GestureRunSnapshot& s) {
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : s.devices) {
    OrderedJson next = OrderedJson::array();
    for (const auto& r : d.next_rounds) next.push_back(plan_round_json(r));
    OrderedJson o = OrderedJson::object();
    o["machine"] = d.machine;
    o["label"] = d.label;
    o["hostIp"] = d.host_ip;
    o["phase"] = d.phase;
    o["round"] = d.round;
    o["fails"] = d.fails;
    o["nextInMs"] = d.next_in_ms;
    o["lastSample"] = d.last_sample;
    o["message"] = d.message;
    o["remaining"] = d.remaining;
    o["nextRounds"] = std::move(next);
    devices.push_back(std::move(o));
  }
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["macroName"] = s.macro_name;
  o["payloadJson"] = s.payload_json;
  o["phase"] = s.phase;
  o["total"] = s.total;
  o["done"] = s.done;
  o["message"] = s.message;
  o["logs"] = s.logs;
  o["startedAtMs"] = s.started_at_ms;
  o["finishedAtMs"] = s.finished_at_ms;
  o["devices"] = std::move(devices);
  return o;
}

GestureRunPtr gesture_run_get(GestureRunRegistry& reg, const std::string& id) {
  auto lock = reg.runs.lock();
  if (!lock) return nullptr;
  auto it = (*lock)->find(id);
  // The shared pointer is copied while the registry is locked, so the caller's run stays alive
  // even if its id is removed straight afterwards.
  return it == (*lock)->end() ? nullptr : it->second;
}

std::vector<GestureRunPtr> gesture_run_list(GestureRunRegistry& reg) {
  std::vector<GestureRunPtr> out;
  auto lock = reg.runs.lock();
  if (!lock) return out;
  for (const auto& [id, run] : **lock) out.push_back(run);
  return out;
}

Insert gesture_run_insert_new(GestureRunRegistry& reg, const GestureRunPtr& run) {
  auto lock = reg.runs.lock();
  if (!lock) return Insert::BROKEN;
  // try_emplace leaves an existing entry untouched, so a duplicate id reports TAKEN and the
  // earlier run stays registered.
  return (*lock)->try_emplace(run->id, run).second ? Insert::DONE : Insert::TAKEN;
}

void gesture_run_remove_id(GestureRunRegistry& reg, const std::string& id) {
  auto lock = reg.runs.lock();
  // Erasing an unknown id does nothing. Holders of the run's pointer can go on using it after
  // removal.
  if (lock) (*lock)->erase(id);
}

}  // namespace vornale
