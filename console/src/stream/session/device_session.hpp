#pragma once
// One device's stream hub: broadcasts to the viewers, the bounded control queue to the device, cached stream
// metadata for late joiners, the viewer count and the signals that close or restart the session. Driven by
// one supervisor task; shared by the registry, the supervisor and the viewer connections.
#include "stream/session/control_request.hpp"
#include "support/async_mutex.hpp"
#include "support/bounded_queue.hpp"
#include "support/broadcast.hpp"
#include "support/guarded.hpp"
#include "support/notify.hpp"
#include "support/stream_error_notifier.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::size_t VIDEO_BROADCAST_CAPACITY = 256;
inline constexpr std::size_t AUDIO_BROADCAST_CAPACITY = 512;
inline constexpr std::size_t TEXT_BROADCAST_CAPACITY = 64;
inline constexpr std::size_t CONTROL_QUEUE_CAPACITY = 128;
inline constexpr std::size_t RETURN_GAPS_KEPT = 16;

using MediaPacket = std::vector<std::uint8_t>;
using MediaBroadcast = Broadcast<MediaPacket>;
using TextBroadcast = Broadcast<std::string>;
using ControlQueue = BoundedQueue<ControlRequest>;

// What the viewer asked for; the server options are built from it.
struct StreamOptions {
  std::uint32_t max_size = 1280;
  std::uint32_t max_fps = 60;
  std::uint32_t video_bit_rate = 10000000;
  std::uint32_t audio_bit_rate = 128000;
  bool audio = false;
};

// The device bridge's ports for direct mode.
struct DirectRequest {
  std::uint16_t video_port = 0;
  std::uint16_t control_port = 0;
};

enum class VideoCodec { H264, H265, AV1 };

struct StreamMeta {
  std::string device_name;
  std::optional<MediaPacket> video_config;
  std::optional<MediaPacket> audio_config;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool audio_present = false;
  std::optional<VideoCodec> codec;
};

struct TunnelMode {
  enum class Kind { FORWARD, REVERSE, DIRECT };
  Kind kind = Kind::REVERSE;
  std::uint16_t video_port = 0;    // DIRECT only
  std::uint16_t control_port = 0;  // DIRECT only
  // "Forward", "Reverse", "Direct { video: 27183, control: 27184 }"
  std::string text() const;
};

// The adb tunnel of the current connection, as its removal needs it: a forward by the local port adb
// allocated, a reverse by the scid that names the device-side socket.
struct TunnelRecord {
  enum class Kind { FORWARD, REVERSE };
  Kind kind = Kind::FORWARD;
  std::uint16_t local_port = 0;  // FORWARD
  std::uint32_t scid = 0;        // REVERSE
  static TunnelRecord forward(std::uint16_t port) { return {Kind::FORWARD, port, 0}; }
  static TunnelRecord reverse(std::uint32_t scid) { return {Kind::REVERSE, 0, scid}; }
  bool operator==(const TunnelRecord&) const = default;
};

// Local ports forwarded to the device's resident server.
struct SharedForwards {
  bool present = false;
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;
};

struct SharedSlot {
  bool started = false;  // a resident server was started by this session
  SharedForwards current;
  SharedForwards stale;
};

class DeviceSession {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceSession(std::string device_key, StreamErrorNotifier notifier, StreamOptions options,
                std::optional<DirectRequest> direct);
  ~DeviceSession();  // closes the control queue: its writer then sees the end
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  const std::string device_key;
  const StreamErrorNotifier notifier;
  const std::shared_ptr<MediaBroadcast> video;
  const std::shared_ptr<MediaBroadcast> audio;
  const std::shared_ptr<TextBroadcast> text;
  const std::shared_ptr<ControlQueue> control;
  // Held by the control writer of the current connection, so writers of successive connections take turns.
  const std::shared_ptr<AsyncMutex> control_receiver_lock;
  const std::shared_ptr<std::atomic<std::uint64_t>> clipboard_seq;  // starts at 1, never reset
  Notify viewer_notice;
  const std::shared_ptr<WatchSignal<bool>> close_signal;
  const std::shared_ptr<WatchSignal<std::uint64_t>> restart_signal;

  Guarded<StreamOptions> stream_options;
  Guarded<StreamMeta> metadata;
  std::atomic<std::uint64_t> viewer_count{0};
  std::atomic<std::uint64_t> frame_count{0};
  Guarded<std::optional<Clock::time_point>> idle_since;
  Guarded<std::optional<Clock::time_point>> keyframe_request_time;
  std::atomic<bool> keyframe_pending{false};
  Guarded<std::deque<Clock::duration>> return_gaps;  // oldest first, at most 16
  Guarded<std::optional<Clock::time_point>> last_viewer_left;
  Guarded<std::optional<TunnelRecord>> tunnel_record;
  Guarded<std::optional<TunnelMode>> last_tunnel;
  AsyncMutex shared_slot_lock;
  SharedSlot shared_slot;  // only under shared_slot_lock
  std::atomic<std::uint64_t> attempt_counter{0};
  std::atomic<std::uint32_t> offline_waits{0};
  const std::optional<DirectRequest> direct_request;
  std::atomic<bool> direct_failed{false};
  std::atomic<bool> stream_paused{false};
  std::atomic<bool> stream_ready{false};
  std::atomic<bool> shared_active{false};
  std::atomic<bool> shared_disabled{false};
  std::atomic<bool> shared_starting{false};
  // Control messages dropped on a full or closed queue, and when the last "ctrl_drop" line was written.
  std::atomic<std::uint64_t> control_drops{0};
  Guarded<std::optional<Clock::time_point>> ctrl_drop_logged;
};

using DeviceSessionPtr = std::shared_ptr<DeviceSession>;

// Compact JSON texts, keys in ascending byte order.
std::string status_message_json(std::string_view state, const std::optional<std::string>& message);
std::string error_message_json(std::string_view message);

StreamMeta session_meta_snapshot(DeviceSession& session);

// Before and after every connection attempt: the stream is not ready, no frames, no keyframe request, and no
// codec, configuration packets or audio flag cached. Device name and frame size stay.
void clear_connection_state(DeviceSession& session);

// Standard error line, error JSON on the text broadcast, and the stream-error event.
void report_stream_error(DeviceSession& session, const std::string& message);

// Completes as soon as the session has a viewer.
boost::asio::awaitable<void> wait_for_viewers(DeviceSession& session);

void request_session_close(DeviceSession& session);
void request_session_restart(DeviceSession& session);

}  // namespace vornale
