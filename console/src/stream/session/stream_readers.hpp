#pragma once
// The video and audio readers of one connection: they strip the screen server's framing and put each packet's
// payload on the session's broadcast, keep the stream metadata (codec, size, configuration packets) for viewers
// that join late, and hold a per-session stream warm while no viewer watches.
//
// Media stream: a 4-byte codec id, then packets, each behind a 12-byte header:
//
//   byte 0..7   big-endian u64: bit 63 session packet, bit 62 configuration packet, low bits the time stamp
//   byte 8..11  big-endian u32: payload length
//
// A session packet carries no payload: header byte 3 bit 0 is the resized flag, bytes 4..7 the width and
// 8..11 the height.
#include "stream/session/device_session.hpp"
#include "stream/trace/trace.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

inline constexpr std::uint32_t VIDEO_PAYLOAD_MAX = 16777216;
inline constexpr std::uint32_t AUDIO_PAYLOAD_MAX = 262144;
inline constexpr std::chrono::seconds SHARED_PACKET_LIMIT{8};
inline constexpr std::chrono::seconds WARM_SUSPEND_ROUND{15};
// A stream whose reads carry an idle limit (direct mode) fails with this text when nothing arrives in time.
inline constexpr const char* VIDEO_IDLE_TIMEOUT = "视频流无数据超时（";
inline constexpr std::uint64_t FORWARD_LOG_EVERY = 600;

// What the shared resident server's header told about its stream.
struct SharedStreamInfo {
  std::string device_name;
  std::uint32_t max_size = 0;  // A
  std::uint32_t max_fps = 0;   // B
  std::uint32_t bit_rate = 0;  // C
  std::uint32_t width = 0;     // D
  std::uint32_t height = 0;    // E
  bool audio = false;
};

struct PacketHeader {
  bool session = false;
  bool config = false;
  bool resized = false;
  std::uint32_t width = 0;   // session packets
  std::uint32_t height = 0;  // session packets
  std::uint32_t length = 0;  // media packets
};
PacketHeader parse_packet_header(const std::uint8_t (&bytes)[12]);

// The codec named by a 4-byte id; none for an id that names no codec (0 is told apart by the caller).
std::optional<VideoCodec> codec_from_id(const std::uint8_t (&id)[4]);
const char* codec_name(VideoCodec codec);  // "H264", "H265", "Av1"

// Runs until the stream fails (its error text) or, held warm, finds the session closing (success). With an
// idle limit, a per-session stream that delivers nothing for that long fails with VIDEO_IDLE_TIMEOUT.
boost::asio::awaitable<Result<void>> read_video_stream(
    DeviceSessionPtr session, std::shared_ptr<boost::asio::ip::tcp::socket> video,
    std::optional<SharedStreamInfo> shared, TraceSpanPtr span,
    std::optional<std::chrono::steady_clock::duration> idle_limit = std::nullopt);

// Runs until the audio stream ends or fails; never touches the video or the session's status.
boost::asio::awaitable<void> read_audio_stream(DeviceSessionPtr session,
                                               std::shared_ptr<boost::asio::ip::tcp::socket> audio, TraceSpanPtr span);

// Puts a keyframe request on the control queue (the shared server's form on a shared connection).
void queue_keyframe_request(DeviceSession& session);

}  // namespace vornale
