#pragma once
// The viewer relay's side of a device session, as far as the session core needs it: stream options, the
// viewer count with its notice, keyframe requests for joining viewers, the control-queue put, and the "meta"
// message. The relay builds on these.
#include "stream/session/device_session.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

StreamOptions session_stream_options(DeviceSession& session);
bool session_has_audio(DeviceSession& session);
// Turns audio on and restarts the session so the next connection carries it.
void restart_session_with_audio(DeviceSession& session);

// The kind's name in trace lines: "key", "text", "touch", ... "power".
std::string_view control_kind_name(ControlKind kind);

// Puts the request on the control queue without waiting; a full or closed queue drops it, counts the drop and
// writes the "ctrl_drop" trace event (at most once a second per session). Returns whether it was queued.
// `group` is accepted for callers that name their fan-out; the line does not carry it.
bool send_control_or_drop(DeviceSession& session, ControlRequest request, std::string_view group = {});

// A new max size and, when given, max frame rate and bit rate: live on a server that takes them (with the new
// meta text to every viewer), otherwise stored and applied by a restart.
void apply_stream_params(DeviceSession& session, std::uint32_t max_size, std::optional<std::uint32_t> max_fps,
                         std::optional<std::uint32_t> bit_rate);

struct ViewerReceivers {
  MediaBroadcast::Receiver video;
  TextBroadcast::Receiver text;
};

// A new viewer: subscribes it, records the gap since the last viewer left, counts it, and asks the device for
// a keyframe for it.
ViewerReceivers attach_viewer(DeviceSession& session);
// A viewer that left; the last one sets the idle and last-left times and signals the notice.
void detach_viewer(DeviceSession& session);

// {"audioCodec":...,"bitRate":...,"codec":...,"deviceName":...,"framing":2,"height":...,"maxFps":...,
//  "maxSize":...,"type":"meta","width":...}
std::string viewer_meta_json(const StreamMeta& meta, const StreamOptions& options);

}  // namespace vornale
