/*
 * Turns the bytes of a connection's media sockets into immutable shared packets and sends them on
 * the session's broadcasts. The video coroutine settles the codec first, then loops: wait while
 * nobody watches (per-session streams only), read a header, read its payload, send. Metadata is
 * changed under its lock, and a new codec, size or audio presence also sends viewers a fresh text.
 * A video failure goes back to the caller, while an audio failure is only logged, so video goes on
 * without sound.
 */
#include "stream/session/stream_readers.hpp"

#include "stream/session/session_clock.hpp"
#include "stream/session/shared_server.hpp"
#include "stream/session/socket_io.hpp"
#include "stream/session/viewer_side.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstring>

namespace vornale {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Big-endian bytes to a number: 00 00 01 02 gives 258. The bytes are widened to unsigned first,
// since 0x80 or more shifted by 24 would overflow a plain int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Applies a change to the metadata and sends the viewers the new "meta" text.
template <class Fn>
void update_meta(DeviceSession& session, Fn change) {
  const StreamOptions options = session_stream_options(session);
  std::string json;
  {
    auto meta = session.metadata.lock_anyway();
    change(*meta);
    json = viewer_meta_json(*meta, options);
  }
  session.text->send(std::move(json));
}

// Ready the stream and hand out the keyframe that early viewers asked for.
void mark_ready(DeviceSession& session) {
  session.stream_ready.store(true);
  // The exchange reads and clears the flag in one step, so several early requests end in one
  // keyframe request.
  if (session.keyframe_pending.exchange(false)) queue_keyframe_request(session);
}

// What the video loop does next: READ goes on to the next header, CLOSED ends the stream as a
// success, ENDED fails it because the device closed the connection during the pause.
enum class Suspend { READ, CLOSED, ENDED };

// Per-session stream without viewers: nothing is read meanwhile; the server's output waits in the socket.
asio::awaitable<Suspend> warm_suspend(DeviceSession& session, tcp::socket& video, std::uint64_t forwarded) {
  auto clock = SessionClock::current();
  bool waited = false;
  while (session.viewer_count.load() == 0) {
    // Only the first round finds the flag false, so one pause gives one trace event however many
    // rounds it lasts.
    if (!session.stream_paused.exchange(true)) {
      const auto window = std::chrono::duration_cast<std::chrono::seconds>(keep_warm_window(session)).count();
      stream_trace_event("grp", session.device_key, "warm_suspend",
                         {{"frames_before", std::to_string(forwarded)}, {"window", std::to_string(window) + "s"}});
    }
    using asio::experimental::awaitable_operators::operator||;
    // Whichever ends first cancels the other. The sleep makes the loop look at the close signal
    // and the viewer count again after at most 15 s by the session clock, even if no viewer wakes
    // it.
    auto race = wait_for_viewers(session) || clock->sleep(WARM_SUSPEND_ROUND);
    co_await std::move(race);
    waited = true;
    if (session.close_signal->value()) co_return Suspend::CLOSED;
  }
  // With viewers present this point is reached before every packet, so the extra socket call below
  // is left to streams that did pause.
  if (!waited) co_return Suspend::READ;
  if (session.stream_paused.exchange(false)) {
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(keep_warm_window(session)).count();
    stream_trace_event("grp", session.device_key, "warm_resume", {{"window_len", std::to_string(window)}});
  }
  // Did the device close the stream meanwhile? Peek without consuming and without waiting.
  std::uint8_t byte = 0;
  // Zero means an orderly close with nothing left to read. A positive count leaves the byte in
  // place, so the next header still starts at its first byte. -1 (nothing there yet, or an error)
  // also goes on to the normal read, which reports a real error itself.
  const ssize_t n = ::recv(video.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) co_return Suspend::ENDED;
  co_return Suspend::READ;
}

// The read limit of a shared connection's packets, as the session clock counts; otherwise the idle limit (real
// time), if any.
asio::awaitable<ReadOutcome> read_packet_part(tcp::socket& socket, asio::mutable_buffer buf, bool limited,
                                             std::optional<std::chrono::steady_clock::duration> idle_limit) {
  if (!limited) co_return co_await read_exact(socket, buf, idle_limit);
  auto clock = SessionClock::current();
  using asio::experimental::awaitable_operators::operator||;
  auto race = read_exact(socket, buf, std::nullopt) || clock->sleep(SHARED_PACKET_LIMIT);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(r);
  // Bytes that came before the limit are gone from the socket and not counted here, so the stream
  // cannot be picked up again; read_video_stream ends it.
  co_return ReadOutcome{asio::error::timed_out, 0};
}

}  // namespace

// Fills either the size or the length, since bytes 8..11 are the height in a session packet and
// the payload length otherwise. First byte 0x40 with last four bytes 00 00 00 1e gives a
// configuration packet of 30 bytes. The time stamp is not kept.
PacketHeader parse_packet_header(const std::uint8_t (&b)[12]) {
  PacketHeader h;
  h.session = (b[0] & 0x80) != 0;
  h.config = (b[0] & 0x40) != 0;
  if (h.session) {
    h.resized = (b[3] & 0x01) != 0;
    h.width = be32(b + 4);
    h.height = be32(b + 8);
  } else {
    h.length = be32(b + 8);
  }
  return h;
}

// All four bytes are compared as raw memory because the AV1 id starts with a NUL, where a string
// comparison would stop.
std::optional<VideoCodec> codec_from_id(const std::uint8_t (&id)[4]) {
  if (std::memcmp(id, "h264", 4) == 0) return VideoCodec::H264;
  if (std::memcmp(id, "h265", 4) == 0) return VideoCodec::H265;
  if (std::memcmp(id, "\0av1", 4) == 0) return VideoCodec::AV1;
  return std::nullopt;
}

const char* codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::AV1: return "Av1";
  }
  return "H264";
}

void queue_keyframe_request(DeviceSession& session) {
  const auto kind = session.shared_active.load() ? ControlKind::RESET_VIDEO_SHARED : ControlKind::RESET_VIDEO;
  (void)session.control->try_send(ControlRequest::simple(kind));
}

asio::awaitable<Result<void>> read_video_stream(DeviceSessionPtr session, std::shared_ptr<tcp::socket> video,
                                                std::optional<SharedStreamInfo> shared, TraceSpanPtr span,
                                                std::optional<std::chrono::steady_clock::duration> idle_limit) {
  DeviceSession& s = *session;
  if (shared) idle_limit.reset();  // the shared path has its own packet limit
  const std::string idle_error = idle_limit ? VIDEO_IDLE_TIMEOUT +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*idle_limit).count()) + "s）" : "";
  s.stream_paused.store(false);
  VideoCodec codec = VideoCodec::H264;
  if (shared) {
    auto meta = s.metadata.lock_anyway();
    meta->width = shared->width;
    meta->height = shared->height;
  } else {
    std::uint8_t id[4];
    const auto r = co_await read_exact(*video, asio::buffer(id), idle_limit);
    if (r.ec == asio::error::timed_out) co_return fail(idle_error);
    if (r.ec) co_return fail("video 流中断（codec id）");
    static constexpr std::uint8_t ZERO[4] = {0, 0, 0, 0};
    if (std::memcmp(id, ZERO, 4) == 0) co_return fail("设备端流被禁用（disable code 0）");
    const auto c = codec_from_id(id);
    if (!c) co_return fail("设备端流配置错误（disable code 1）");
    codec = *c;
  }
  update_meta(s, [&](StreamMeta& m) { m.codec = codec; });
  std::fprintf(stderr, "[stream:%s] codec = %s\n", s.device_key.c_str(), codec_name(codec));
  stream_trace_step(span, "codec_id", {{"codec", codec_name(codec)}});
  if (!shared) mark_ready(s);

  std::uint64_t forwarded = 0;
  bool first_frame_pending = true;
  for (;;) {
    if (!shared) {
      const Suspend sus = co_await warm_suspend(s, *video, forwarded);
      if (sus == Suspend::CLOSED) co_return Result<void>();
      if (sus == Suspend::ENDED) co_return fail("视频流已中断（保温挂起期间）");
    }
    std::uint8_t raw[12];
    // Only headers up to the first real frame are limited on a shared connection. Session and
    // configuration packets do not clear first_frame_pending, so each header in that phase gets a
    // fresh 8 s; later ones may take any time, since idle_limit was reset.
    const bool first_shared = shared && first_frame_pending;
    const auto head = co_await read_packet_part(*video, asio::buffer(raw), first_shared, idle_limit);
    if (head.ec) {
      if (head.ec == asio::error::timed_out) co_return fail(shared ? "shared 视频无帧超时（8s）" : idle_error);
      co_return fail(first_shared ? "shared video 流中断（帧头）" : "video 流中断（帧头）");
    }
    const PacketHeader h = parse_packet_header(raw);
    if (h.session) {
      std::fprintf(stderr, "[stream:%s] 会话尺寸 %ux%u resized=%s\n", s.device_key.c_str(), h.width, h.height,
                   h.resized ? "true" : "false");
      update_meta(s, [&](StreamMeta& m) {
        m.width = h.width;
        m.height = h.height;
      });
      stream_trace_step(span, "session_size", {{"w", std::to_string(h.width)}, {"h", std::to_string(h.height)}});
      // No payload follows a session packet, so the next bytes are a header again; the packet is
      // neither sent nor counted.
      continue;
    }
    // Checked before the buffer is made, since a 32-bit length could ask for almost 4 GiB. Exactly
    // 16777216 bytes still pass.
    if (h.length > VIDEO_PAYLOAD_MAX) co_return fail("帧尺寸异常: " + std::to_string(h.length) + " 字节");
    MediaPacket payload(h.length);
    // Once a header has come its payload is due, so every shared payload is limited, not only the
    // first.
    const auto body = co_await read_packet_part(*video, asio::buffer(payload), shared.has_value(), idle_limit);
    if (body.ec) {
      if (body.ec == asio::error::timed_out) co_return fail(shared ? "shared 视频帧数据超时（8s）" : idle_error);
      co_return fail(shared ? "shared video 流中断（帧数据）" : "video 流中断（帧数据）");
    }
    if (shared && !s.stream_ready.load()) {
      // The first media packet: the resident server may still stream with another session's options.
      {
        auto opts = s.stream_options.lock_anyway();
        if (shared->max_size != opts->max_size || shared->max_fps != opts->max_fps ||
            shared->bit_rate != opts->video_bit_rate) {
          (void)send_control_or_drop(s, ControlRequest::stream_options(opts->max_size, opts->max_fps,
                                                                       opts->video_bit_rate));
        }
      }
      mark_ready(s);
    }
    auto packet = std::make_shared<const MediaPacket>(std::move(payload));
    if (h.config) {
      s.metadata.lock_anyway()->video_config = *packet;
      stream_trace_step(span, "config_frame", {{"bytes", std::to_string(h.length)}});
    } else {
      s.frame_count.fetch_add(1);
      if (first_frame_pending) {
        first_frame_pending = false;
        // forwarded also counts configuration packets, so after one of those the first frame is
        // traced as frame 1, while frame_count leaves them out.
        stream_trace_step(span, "first_frame", {{"bytes", std::to_string(h.length)}, {"frame", std::to_string(forwarded)}});
        stream_trace_summary(span, true, {{"device", session_meta_snapshot(s).device_name}});
      }
    }
    s.video->send(std::move(packet));
    if (++forwarded % FORWARD_LOG_EVERY == 0) {
      std::fprintf(stderr, "[stream:%s] 已转发 %llu 帧\n", s.device_key.c_str(),
                   static_cast<unsigned long long>(forwarded));
    }
  }
}

asio::awaitable<void> read_audio_stream(DeviceSessionPtr session, std::shared_ptr<tcp::socket> audio,
                                        TraceSpanPtr span) {
  DeviceSession& s = *session;
  const char* key = s.device_key.c_str();
  // Holds only protocol errors: setting it skips or ends the loop and leads to the last log line.
  // A stream that merely ends logs its own line and returns.
  std::string error;
  {
    std::uint8_t id[4];
    const auto r = co_await read_exact(*audio, asio::buffer(id), std::nullopt);
    if (r.ec) {
      std::fprintf(stderr, "[stream:%s] 音频流未产出（EOF），视频照常\n", key);
      co_return;
    }
    static constexpr std::uint8_t ZERO[4] = {0, 0, 0, 0};
    if (std::memcmp(id, ZERO, 4) == 0) {
      std::fprintf(stderr, "[stream:%s] 设备端音频不可用（disable code 0），视频照常\n", key);
      co_return;
    }
    if (std::memcmp(id, "opus", 4) != 0) error = "设备端音频流配置错误（disable code 1）";
  }
  if (error.empty()) {
    update_meta(s, [](StreamMeta& m) { m.audio_present = true; });
    stream_trace_step(span, "audio_codec_id", {{"codec", "opus"}});
  }
  while (error.empty()) {
    std::uint8_t raw[12];
    const auto head = co_await read_exact(*audio, asio::buffer(raw), std::nullopt);
    if (head.ec) {
      std::fprintf(stderr, "[stream:%s] 音频流结束（EOF）\n", key);
      co_return;
    }
    const PacketHeader h = parse_packet_header(raw);
    if (h.session) {
      error = "音频流出现非法会话头";
      break;
    }
    if (h.length > AUDIO_PAYLOAD_MAX) {
      error = "音频包尺寸异常: " + std::to_string(h.length) + " 字节";
      break;
    }
    MediaPacket payload(h.length);
    const auto body = co_await read_exact(*audio, asio::buffer(payload), std::nullopt);
    if (body.ec) {
      std::fprintf(stderr, "[stream:%s] 音频流结束（EOF，帧数据）\n", key);
      co_return;
    }
    auto packet = std::make_shared<const MediaPacket>(std::move(payload));
    if (h.config) {
      s.metadata.lock_anyway()->audio_config = *packet;
      stream_trace_step(span, "audio_config", {{"bytes", std::to_string(h.length)}});
    }
    s.audio->send(std::move(packet));
  }
  std::fprintf(stderr, "[stream:%s] 音频流中断（视频不受影响）: %s\n", key, error.c_str());
}

}  // namespace vornale
