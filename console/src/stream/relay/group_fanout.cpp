/*
 * Repeats one control message on a list of target devices and, 600 ms later, looks for those whose
 * video stood still. For each target it finds the session, rescales a private copy to that
 * session's frame size and tries to queue it, sorting the keys into queued, dropped and missing.
 * Those lists form the trace line and its signature, which a process-wide limiter compares with
 * the last line for the same origin. Frame counts taken after sending travel into a separately
 * spawned check, which compares them with fresh ones.
 */
#include "stream/relay/group_fanout.hpp"

#include "stream/session/session_manager.hpp"
#include "stream/session/viewer_side.hpp"
#include "stream/trace/trace.hpp"
#include "support/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace vornale {

namespace {

constexpr auto TABLE_KEEP = std::chrono::seconds(30);

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += keys[i];
  }
  return out;
}

std::string bracketed(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "\"" + keys[i] + "\"";
  }
  return out + "]";
}

// Computes round(target * value / screen) and clamps it to 0..target-1. From a 1080-wide screen to
// a 720-wide target, 540 gives 360, while 1080 gives 720 and is cut to 719. The caller must rule
// out a zero screen, which would divide by zero, and a zero target, which would leave clamp with
// its bounds reversed.
std::int32_t scaled_coordinate(std::int32_t value, std::uint32_t target, std::uint16_t screen) {
  const double v = std::round(static_cast<double>(target) * static_cast<double>(value) / static_cast<double>(screen));
  const double clamped = std::clamp(v, 0.0, static_cast<double>(target) - 1.0);
  return static_cast<std::int32_t>(clamped);
}

// Drops entries of 30 s and older so the tables do not keep origins that have gone quiet. That is
// well past the longest interval tested (3 s), so a dropped entry would have been due anyway.
// erase returns the next iterator, hence no increment on that path.
template <class Map, class Stamp>
void sweep(Map& table, GroupLogLimits::Clock::time_point now, Stamp stamp) {
  for (auto it = table.begin(); it != table.end();) {
    if (now - stamp(it->second) >= TABLE_KEEP) it = table.erase(it);
    else ++it;
  }
}

}  // namespace

std::vector<std::string> normalize_targets(const std::string& origin, const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    if (t == origin || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

bool scale_to_target(ControlRequest& m, std::uint32_t width, std::uint32_t height) {
  if (m.kind != ControlKind::TOUCH && m.kind != ControlKind::SCROLL) return false;
  if (m.screen_width == 0 || m.screen_height == 0) return false;
  // Both sizes must fit the message's 16-bit fields, and a size of 0 also stops here. The checks
  // come before the first write, so a false result leaves the message unchanged.
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return false;
  if (width == m.screen_width && height == m.screen_height) return false;
  m.x = scaled_coordinate(m.x, width, m.screen_width);
  m.y = scaled_coordinate(m.y, height, m.screen_height);
  // Replaced only after both coordinates are computed, since they divide by the old screen size.
  m.screen_width = static_cast<std::uint16_t>(width);
  m.screen_height = static_cast<std::uint16_t>(height);
  return true;
}

bool GroupLogLimits::fanout_due(const std::string& origin, const std::string& signature, Clock::time_point now) {
  std::lock_guard lock(fanout_mutex_);
  sweep(fanout_, now, [](const auto& e) { return e.first; });
  const auto it = fanout_.find(origin);
  bool due = it == fanout_.end();
  if (!due) {
    const auto since = now - it->second.first;
    due = it->second.second != signature ? since >= std::chrono::milliseconds(500) : since >= std::chrono::seconds(3);
  }
  // Only a due line moves the stamp. A changed outcome at 400 ms is refused and not recorded, so
  // the same outcome at 500 ms is still measured from the last line and passes.
  if (due) fanout_[origin] = {now, signature};
  return due;
}

bool GroupLogLimits::no_react_due(const std::string& origin, Clock::time_point now) {
  std::lock_guard lock(no_react_mutex_);
  sweep(no_react_, now, [](const auto& t) { return t; });
  const auto it = no_react_.find(origin);
  if (it != no_react_.end() && now - it->second < std::chrono::seconds(1)) return false;
  no_react_[origin] = now;
  return true;
}

GroupLogLimits& GroupLogLimits::global() {
  // Never destroyed: reaction checks still waiting on the runtime's threads when the process exits would
  // otherwise use the tables after exit had freed them.
  static GroupLogLimits* limits = new GroupLogLimits;
  return *limits;
}

void fan_out_control(const std::shared_ptr<SessionManager>& manager, const std::string& origin,
                     const std::vector<std::string>& targets, const ControlRequest& message,
                     std::string_view kind_name, std::string_view origin_outcome) {
  if (targets.empty()) return;
  std::vector<std::string> queued, dropped, missing;
  std::uint64_t scaled = 0;
  for (const auto& key : targets) {
    const DeviceSessionPtr session = manager->find_session(key);
    if (!session) {
      missing.push_back(key);
      continue;
    }
    ControlRequest copy = message;
    std::uint32_t width = 0, height = 0;
    {
      // The lock is held just for reading the two sizes and is released before the send.
      auto meta = session->metadata.lock_anyway();
      width = meta->width;
      height = meta->height;
    }
    if (scale_to_target(copy, width, height)) ++scaled;
    (send_control_or_drop(*session, std::move(copy)) ? queued : dropped).push_back(key);
  }

  // The key lists are part of the signature, so equal counts on different devices make a new
  // outcome, which waits 0.5 s instead of 3 s.
  const std::string signature = "local=" + std::string(origin_outcome) + "|scaled=" + std::to_string(scaled) + "|" +
                                bracketed(queued) + "|" + bracketed(dropped) + "|" + bracketed(missing);
  if (GroupLogLimits::global().fanout_due(origin, signature, GroupLogLimits::Clock::now())) {
    stream_trace_event("grp", origin, "fanout",
                       {{"op", std::string(kind_name)},
                        {"targets", std::to_string(targets.size())},
                        {"local", std::string(origin_outcome)},
                        {"queued", std::to_string(queued.size())},
                        {"qdrop", std::to_string(dropped.size())},
                        {"miss", std::to_string(missing.size())},
                        {"scaled", std::to_string(scaled)},
                        {"ql", joined(queued)},
                        {"dl", joined(dropped)},
                        {"ml", joined(missing)}});
  }

  std::vector<std::string> probed;
  // Dropped and missing devices are left out: the input was not queued for them, so a still
  // picture there says nothing about a reaction.
  if (origin_outcome == "queued") probed.push_back(origin);
  probed.insert(probed.end(), queued.begin(), queued.end());
  ReactionProbe probe;
  for (const auto& key : probed) {
    if (auto s = manager->find_session(key)) probe.emplace_back(key, s->frame_count.load());
  }
  if (probe.empty()) return;
  Runtime::global().spawn(no_react_check(manager, origin, std::string(kind_name), std::move(probe)));
}

boost::asio::awaitable<void> no_react_check(std::shared_ptr<SessionManager> manager, std::string origin,
                                            std::string kind_name, ReactionProbe probe) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, NO_REACT_DELAY);
  co_await timer.async_wait(boost::asio::use_awaitable);
  std::vector<std::string> still;
  for (const auto& [key, frames] : probe) {
    const auto s = manager->find_session(key);
    // A session that is gone by now counts as still, as does an unchanged frame count.
    if (!s || s->frame_count.load() == frames) still.push_back(key);
  }
  if (still.empty()) co_return;
  // Asked last, because a yes uses up the origin's one-second slot.
  if (!GroupLogLimits::global().no_react_due(origin, GroupLogLimits::Clock::now())) co_return;
  stream_trace_event("grp", origin, "no_react",
                     {{"op", kind_name},
                      {"n", std::to_string(still.size())},
                      {"checked", std::to_string(probe.size())},
                      {"all", still.size() == probe.size() ? "1" : "0"},
                      {"list", joined(still)}});
}

}  // namespace vornale
