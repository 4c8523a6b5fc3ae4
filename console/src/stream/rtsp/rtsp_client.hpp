#pragma once
// One RTSP connection to a box: DESCRIBE/SETUP/PLAY with MD5 Digest over TCP, then a read loop that turns the
// interleaved RTP video into H.264 access units on a broadcast, a keep-alive, and the later PLAY and TEARDOWN.
#include "stream/rtsp/rtp_h264.hpp"
#include "stream/rtsp/rtsp_requests.hpp"
#include "stream/rtsp/rtsp_sdp.hpp"
#include "support/broadcast.hpp"
#include "support/notify.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

using AccessUnitBroadcast = Broadcast<AccessUnit>;
inline constexpr std::size_t RTSP_FRAMES_CAPACITY = 512;

struct RtspSessionState {
  std::string session;
  std::string nonce;
  std::string url;
};

// The waits of a connection; tests shorten them.
struct RtspTimings {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(30);
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(5);
};

// A one-permit wake-up: a permit given while nobody waits is kept for the next wait.
class StartSignal {
 public:
  void give() {
    permit_ = true;
    notify_.notify_all();
  }
  void wake_all() { notify_.notify_all(); }
  // Returns once a permit was taken or `stop` is true.
  boost::asio::awaitable<void> wait(const std::atomic<bool>& stop);

 private:
  std::atomic<bool> permit_{false};
  Notify notify_;
};

// Shared by the engine, the read loop and the keep-alive; lives until the last of them lets go.
struct RtspClient {
  ~RtspClient();

  std::string host;
  std::string user;
  std::string password;  // never logged
  std::chrono::steady_clock::duration connect_timeout{};
  std::uint16_t port = 0;
  RtspTimings timings;

  std::shared_ptr<AccessUnitBroadcast> frames = AccessUnitBroadcast::create(RTSP_FRAMES_CAPACITY);
  std::mutex writer_mutex;
  std::optional<boost::asio::ip::tcp::socket> writer;  // the sending side, filled once PLAY succeeded
  std::atomic<bool> closed{false};

  mutable std::mutex state_mutex;  // guards codec_config, session_state and video_size, one at a time
  std::vector<std::uint8_t> codec_config;
  RtspSessionState session_state;
  std::optional<FrameSize> video_size;

  StartSignal start_signal;
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> keyframes_sent{0};
  std::atomic<std::uint64_t> rtp_packets{0};
  std::atomic<std::uint64_t> rtp_payload_bytes{0};
  std::atomic<bool> lgcmd_available{false};

  std::vector<std::uint8_t> codec_config_copy() const {
    std::lock_guard lock(state_mutex);
    return codec_config;
  }
  std::optional<FrameSize> video_size_copy() const {
    std::lock_guard lock(state_mutex);
    return video_size;
  }
};

using RtspClientPtr = std::shared_ptr<RtspClient>;

// The whole set-up, timed as one by `connect_timeout` (a server that accepts and never answers must not hold
// its caller). On success the read loop and the keep-alive run and the loop waits for `start_signal`.
boost::asio::awaitable<Result<RtspClientPtr>> rtsp_connect(std::string host, std::uint16_t port, std::string user,
                                                          std::string password,
                                                          std::chrono::steady_clock::duration connect_timeout,
                                                          RtspTimings timings = {});

// PLAY with CSeq 90 (the box answers with a fresh key frame); never waits, reports nothing.
void rtsp_send_play(RtspClient& client);
// Sets `closed`, wakes the read loop, then TEARDOWN with CSeq 91; never waits.
void rtsp_close(RtspClient& client);

}  // namespace vornale
