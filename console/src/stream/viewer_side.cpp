/*
 * Serves the viewers of one device session: gives each its receivers, tracks how many watch and
 * since when none does, and describes the stream as JSON. Attaching may also request a video
 * reset, now or later through keyframe_pending. Control requests are never waited for and may be
 * refused.
 */
#include "stream/viewer_side.hpp"

#include "stream/trace.hpp"

#include <nlohmann/json.hpp>

namespace vornale {

using Clock = std::chrono::steady_clock;

StreamOptions session_stream_options(DeviceSession& session) { return *session.stream_options.lock_anyway(); }

bool session_has_audio(DeviceSession& session) { return session.stream_options.lock_anyway()->audio; }

// The flag is stored first, so a restart that reads these options finds audio on.
void restart_session_with_audio(DeviceSession& session) {
  session.stream_options.lock_anyway()->audio = true;
  request_session_restart(session);
}

// A refused request is gone, as it was moved into try_send; the false result and the trace tell of
// it.
bool send_control_or_drop(DeviceSession& session, ControlRequest request, std::string_view group) {
  const SendResult r = session.control->try_send(std::move(request));
  if (r == SendResult::QUEUED) return true;
  TracePairs pairs{{"reason", r == SendResult::FULL ? "queue_full" : "channel_closed"}};
  if (!group.empty()) pairs.emplace_back("group", std::string(group));
  stream_trace_event("grp", session.device_key, "ctrl_drop", pairs);
  return false;
}

ViewerReceivers attach_viewer(DeviceSession& session) {
  // Subscribed before any reset request, so the frames it brings come after the subscription.
  ViewerReceivers receivers{session.video->subscribe(), session.text->subscribe()};
  const auto now = Clock::now();
  if (const auto left = *session.last_viewer_left.lock_anyway()) {
    // A detach between reading now and taking this lock can store a later time; that gap counts as
    // zero.
    const auto gap = now >= *left ? now - *left : Clock::duration::zero();
    auto gaps = session.return_gaps.lock_anyway();
    gaps->push_back(gap);
    if (gaps->size() > RETURN_GAPS_KEPT) gaps->pop_front();
  }
  session.viewer_count.fetch_add(1);
  *session.idle_since.lock_anyway() = std::nullopt;
  session.viewer_notice.notify_all();

  if (session.shared_active.load()) {
    // This path ignores the one-second limit below, yet the time it stores still counts there.
    if (session.frame_count.load() != 0) {
      *session.keyframe_request_time.lock_anyway() = now;
      (void)session.control->try_send(ControlRequest::simple(ControlKind::RESET_VIDEO));
    }
    return receivers;
  }
  {
    auto last = session.keyframe_request_time.lock_anyway();
    // After a request at 10.0 s, a viewer at 10.4 s triggers none, one at 11.0 s does.
    if (*last && now - **last < std::chrono::seconds(1)) return receivers;
    *last = now;
  }
  if (session.stream_ready.load()) {
    const auto kind = session.shared_active.load() ? ControlKind::RESET_VIDEO_SHARED : ControlKind::RESET_VIDEO;
    (void)session.control->try_send(ControlRequest::simple(kind));
  } else {
    session.keyframe_pending.store(true);
  }
  return receivers;
}

void detach_viewer(DeviceSession& session) {
  // fetch_sub returns the old count, so 1 means the last viewer left; each attach therefore needs
  // exactly one detach.
  if (session.viewer_count.fetch_sub(1) != 1) return;
  const auto now = Clock::now();
  *session.idle_since.lock_anyway() = now;
  *session.last_viewer_left.lock_anyway() = now;
  session.viewer_notice.notify_all();
}

std::string viewer_meta_json(const StreamMeta& meta, const StreamOptions& options) {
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
  // Invalid UTF-8 in the device name becomes U+FFFD here; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornale
