/*
 * Connects viewers to a device session through the session's shared state. Joining and leaving
 * change the viewer count and signal its notice, and a join may also ask the device for a
 * keyframe. Parameter changes are stored first and then either sent over the control queue or
 * applied through a restart. Fields behind locks are held briefly, and control requests are queued
 * without waiting, so a full queue shows up as a drop.
 */
#include "stream/session/viewer_side.hpp"

#include "stream/trace/trace.hpp"

#include <nlohmann/json.hpp>

namespace vornale {

using Clock = std::chrono::steady_clock;

// Returns a copy made under the lock, so the caller's options stay consistent while others change
// them.
StreamOptions session_stream_options(DeviceSession& session) { return *session.stream_options.lock_anyway(); }

bool session_has_audio(DeviceSession& session) { return session.stream_options.lock_anyway()->audio; }

void restart_session_with_audio(DeviceSession& session) {
  // The lock ends with this statement, and the value is in place before the restart is requested.
  session.stream_options.lock_anyway()->audio = true;
  request_session_restart(session);
}

std::string_view control_kind_name(ControlKind kind) {
  // Indexed by the enum's value, so the order must follow ControlKind. A kind added without a name
  // here would compile and yield an empty name.
  static constexpr std::string_view NAMES[CONTROL_KIND_COUNT] = {
      "key",          "text",   "touch",    "scroll",   "back",       "expandNotifications", "expandSettings",
      "collapsePanels", "getClipboard", "setClipboard", "setDisplayPower", "rotate", "resetVideo", "requestIdr",
      "setStreamParams", "home", "menu", "appSwitch", "volumeUp", "volumeDown", "power"};
  const auto i = static_cast<std::size_t>(kind);
  return i < CONTROL_KIND_COUNT ? NAMES[i] : std::string_view("unknown");
}

bool send_control_or_drop(DeviceSession& session, ControlRequest request, std::string_view) {
  // Saved now because the request is moved into the queue call and the trace line still needs its
  // kind.
  const ControlKind kind = request.kind;
  const SendResult r = session.control->try_send(std::move(request));
  if (r == SendResult::QUEUED) return true;
  const std::uint64_t total = session.control_drops.fetch_add(1) + 1;
  const auto now = Clock::now();
  {
    auto last = session.ctrl_drop_logged.lock_anyway();
    // The total was already raised, so the next written line includes the silent drops: five drops
    // within a second write n=1, and a later sixth writes n=6.
    if (*last && now - **last < std::chrono::seconds(1)) return false;  // counted, not written
    *last = now;
  }
  stream_trace_event("grp", session.device_key, "ctrl_drop",
                     {{"n", std::to_string(total)},
                      {"op", std::string(control_kind_name(kind))},
                      {"reason", r == SendResult::FULL ? "queue_full" : "channel_closed"}});
  return false;
}

void apply_stream_params(DeviceSession& session, std::uint32_t max_size, std::optional<std::uint32_t> max_fps,
                         std::optional<std::uint32_t> bit_rate) {
  std::uint32_t fps = 0;
  std::uint32_t rate = 0;
  {
    // Values not given fall back to the stored ones, and both are read back under the same lock so
    // that the message carries a complete set.
    auto options = session.stream_options.lock_anyway();
    options->max_size = max_size;
    if (max_fps) options->max_fps = *max_fps;
    if (bit_rate) options->video_bit_rate = *bit_rate;
    fps = options->max_fps;
    rate = options->video_bit_rate;
  }
  const bool live_capable = session.shared_active.load();
  // The sizes and rates must fit the ranges checked here. The cast rejects a bit rate of 0 and
  // those from 2^31 up, which turn negative: 8000000 passes, 3000000000 does not.
  const bool in_range = max_size >= 1 && max_size <= 65535 && fps >= 1 && fps <= 65535 &&
                        static_cast<std::int32_t>(rate) > 0;
  if (live_capable && in_range) {
    if (!session.stream_ready.load()) return;  // the stored options apply when the video starts
    if (send_control_or_drop(session, ControlRequest::stream_options(max_size, fps, rate))) {
      std::string meta;
      {
        auto m = session.metadata.lock_anyway();
        // Takes the options lock while holding the metadata lock, so code that needs both must
        // keep this order.
        meta = viewer_meta_json(*m, session_stream_options(session));
      }
      session.text->send(std::move(meta));
      return;
    }
  }
  // Reached by a shared session when the values are out of range or the request was dropped.
  // Shared mode is switched off before the restart so that the next connection sees it.
  if (live_capable) session.shared_disabled.store(true);
  request_session_restart(session);
}

ViewerReceivers attach_viewer(DeviceSession& session) {
  // Subscribing comes first, so what is broadcast after the keyframe request can reach this
  // viewer.
  ViewerReceivers receivers{session.video->subscribe(), session.text->subscribe()};
  const auto now = Clock::now();
  if (const auto left = *session.last_viewer_left.lock_anyway()) {
    const auto gap = now >= *left ? now - *left : Clock::duration::zero();
    auto gaps = session.return_gaps.lock_anyway();
    gaps->push_back(gap);
    // Keeps the newest gaps by dropping the oldest.
    if (gaps->size() > RETURN_GAPS_KEPT) gaps->pop_front();
  }
  // Raised before the notice, so a woken waiter already sees the viewer.
  session.viewer_count.fetch_add(1);
  *session.idle_since.lock_anyway() = std::nullopt;
  session.viewer_notice.notify_all();

  if (session.shared_active.load()) {
    // Before the first frame no request is sent. Afterwards a shared session asks on each join,
    // without the one-second limit used below.
    if (session.frame_count.load() != 0) {
      *session.keyframe_request_time.lock_anyway() = now;
      (void)session.control->try_send(ControlRequest::simple(ControlKind::RESET_VIDEO));
    }
    return receivers;
  }
  {
    auto last = session.keyframe_request_time.lock_anyway();
    if (*last && now - **last < std::chrono::seconds(1)) return receivers;
    *last = now;
  }
  if (session.stream_ready.load()) {
    const auto kind = session.shared_active.load() ? ControlKind::RESET_VIDEO_SHARED : ControlKind::RESET_VIDEO;
    (void)session.control->try_send(ControlRequest::simple(kind));
  } else {
    // The video is not running yet, so the wish is left as a flag instead of being queued.
    session.keyframe_pending.store(true);
  }
  return receivers;
}

void detach_viewer(DeviceSession& session) {
  // fetch_sub returns the count before the change, so 1 means the last viewer. With two viewers
  // the first to leave gets 2 and stops here. Calls must pair with attach_viewer.
  if (session.viewer_count.fetch_sub(1) != 1) return;
  const auto now = Clock::now();
  *session.idle_since.lock_anyway() = now;
  *session.last_viewer_left.lock_anyway() = now;
  session.viewer_notice.notify_all();
}

std::string viewer_meta_json(const StreamMeta& meta, const StreamOptions& options) {
  // Stays null in the message while the codec is unknown.
  nlohmann::json codec = nullptr;
  if (meta.codec) {
    switch (*meta.codec) {
      case VideoCodec::H264: codec = "h264"; break;
      case VideoCodec::H265: codec = "h265"; break;
      case VideoCodec::AV1: codec = "av1"; break;
    }
  }
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "meta";
  j["codec"] = codec;
  j["audioCodec"] = meta.audio_present ? nlohmann::json("opus") : nlohmann::json(nullptr);
  j["width"] = meta.width;
  j["height"] = meta.height;
  j["deviceName"] = meta.device_name;
  j["maxSize"] = options.max_size;
  j["maxFps"] = options.max_fps;
  j["bitRate"] = options.video_bit_rate;
  j["framing"] = 2;
  // The replace handler substitutes invalid UTF-8, for example in a device name, where the default
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornale
