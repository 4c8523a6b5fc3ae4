/*
 * Builds the hub that one device's connections and viewers share, and provides the operations on
 * it: clearing connection state, reporting errors, waiting for a viewer, and raising the close and
 * restart signals. The broadcasts, the control queue and the signals sit behind shared pointers,
 * so a task holding one can outlive the session.
 */
#include "stream/session/device_session.hpp"

#include "support/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vornale {

std::string TunnelMode::text() const {
  switch (kind) {
    case Kind::FORWARD: return "Forward";
    case Kind::REVERSE: return "Reverse";
    case Kind::DIRECT:
      return "Direct { video: " + std::to_string(video_port) + ", control: " + std::to_string(control_port) + " }";
  }
  return "Reverse";
}

// idle_since starts at the current time because a new session has no viewer yet.
DeviceSession::DeviceSession(std::string key, StreamErrorNotifier n, StreamOptions options,
                             std::optional<DirectRequest> direct)
    : device_key(std::move(key)),
      notifier(std::move(n)),
      // The stream reader sends each packet holding no lock, and a viewer's forwarding task only queues it for
      // its socket writer: the viewers are resumed in a few runs side by side, one of them inside the send.
      video(MediaBroadcast::create(VIDEO_BROADCAST_CAPACITY, Runtime::global_io_threads())),
      audio(MediaBroadcast::create(AUDIO_BROADCAST_CAPACITY)),
      text(TextBroadcast::create(TEXT_BROADCAST_CAPACITY)),
      control(std::make_shared<ControlQueue>(CONTROL_QUEUE_CAPACITY)),
      control_receiver_lock(std::make_shared<AsyncMutex>()),
      clipboard_seq(std::make_shared<std::atomic<std::uint64_t>>(1)),
      close_signal(WatchSignal<bool>::create(false)),
      restart_signal(WatchSignal<std::uint64_t>::create(0)),
      stream_options(options),
      idle_since(Clock::now()),
      direct_request(direct) {}

DeviceSession::~DeviceSession() { control->close(); }

// An absent message becomes JSON null, so the key is present either way. Invalid UTF-8 is
// replaced, where the default handler would throw.
std::string status_message_json(std::string_view state, const std::optional<std::string>& message) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
  j["state"] = std::string(state);
  j["type"] = "status";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_message_json(std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = std::string(message);
  j["type"] = "error";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The temporary guard lives until the copy is made, so the caller gets a consistent value and
// holds no lock.
StreamMeta session_meta_snapshot(DeviceSession& session) { return *session.metadata.lock_anyway(); }

// The steps are not atomic as a whole, so another thread may see some of them done. The metadata
// fields change under one lock, so a snapshot sees them cleared together or not at all.
void clear_connection_state(DeviceSession& session) {
  session.stream_ready.store(false);
  session.frame_count.store(0);
  *session.keyframe_request_time.lock_anyway() = std::nullopt;
  auto meta = session.metadata.lock_anyway();
  meta->codec.reset();
  meta->video_config.reset();
  meta->audio_config.reset();
  meta->audio_present = false;
}

void report_stream_error(DeviceSession& session, const std::string& message) {
  std::fprintf(stderr, "[stream:%s] error: %s\n", session.device_key.c_str(), message.c_str());
  session.text->send(error_message_json(message));
  // Both the notifier and the callable it points to may be empty.
  if (session.notifier && *session.notifier) (*session.notifier)(session.device_key, message);
}

// Checks the count again after each wake-up, since the viewer may have left by then. The session
// is taken by reference and must outlive the coroutine.
boost::asio::awaitable<void> wait_for_viewers(DeviceSession& session) {
  for (;;) {
    const std::uint64_t ticket = session.viewer_notice.ticket();  // before the read, so no signal is lost
    if (session.viewer_count.load() > 0) co_return;
    co_await session.viewer_notice.wait(ticket);
  }
}

// Changes the restart counter as well, so that a task watching only that signal also sees a
// change.
void request_session_close(DeviceSession& session) {
  session.close_signal->send_if_listened(true);
  session.restart_signal->modify([](std::uint64_t& v) { ++v; });
}

// A counter rather than a flag: two requests take it from 0 to 1 to 2, each a new value, and
// nothing has to reset it.
void request_session_restart(DeviceSession& session) {
  session.restart_signal->modify([](std::uint64_t& v) { ++v; });
}

}  // namespace vornale
