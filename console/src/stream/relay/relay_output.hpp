#pragma once
// What a viewer connection sends: one bounded outgoing queue per connection, fed by the video, text and
// audio forwarding tasks and a keep-alive ticker, drained by the one task that writes to the socket. Media
// payloads stay the broadcast's shared buffers; a binary message is the tag byte followed by them.
#include "stream/session/device_session.hpp"
#include "stream/trace/trace.hpp"
#include "support/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

using RelaySocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

inline constexpr std::size_t OUTGOING_QUEUE_CAPACITY = 256;
inline constexpr std::chrono::seconds RELAY_PING_INTERVAL{8};
inline constexpr std::uint8_t MEDIA_TAG_VIDEO = 1;
inline constexpr std::uint8_t MEDIA_TAG_AUDIO = 2;
// Video messages a counting viewer may have on its way (about a second at 30 fps); past that it gets none until
// it has taken all but half of them.
inline constexpr std::uint64_t VIDEO_AHEAD_LIMIT = 30;
// Told to a counting viewer whose video stopped that way: it goes on from its next keyframe.
inline constexpr std::string_view VIDEO_GAP_TEXT = R"({"type":"videoGap"})";

struct OutgoingMessage {
  enum class Kind { TEXT, BINARY, PING };
  Kind kind = Kind::PING;
  std::uint8_t tag = 0;                          // BINARY: 1 video, 2 audio
  std::shared_ptr<const MediaPacket> payload;    // BINARY
  std::shared_ptr<const std::string> text;       // TEXT

  static OutgoingMessage media(std::uint8_t tag, std::shared_ptr<const MediaPacket> payload);
  static OutgoingMessage text_message(std::shared_ptr<const std::string> text);
};

// Bounded, many producers and one consumer. Producers wait for room; the consumer sees the end once every
// producer is gone. Keep-alive pings are counted beside the queue, so they never wait for room.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(std::size_t capacity = OUTGOING_QUEUE_CAPACITY) : capacity_(capacity) {}
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Waits for room; false once the consumer is gone (the message is dropped).
  boost::asio::awaitable<bool> send(OutgoingMessage& message);
  // The next message (a due ping first); none once every producer is gone and nothing is left.
  boost::asio::awaitable<std::optional<OutgoingMessage>> recv();
  void ping_due();

  void add_producer();
  void drop_producer();
  void close_consumer();  // the writer has gone: producers stop
  std::size_t size();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<OutgoingMessage> items_;  // guarded by mutex_
  std::size_t pings_ = 0;              // guarded by mutex_
  std::size_t producers_ = 0;          // guarded by mutex_
  bool consumer_gone_ = false;         // guarded by mutex_
  WaitList room_waiters_;
  WaitList item_waiters_;
};

// One producer's share of a queue: counted while it lives.
class OutgoingSender {
 public:
  explicit OutgoingSender(std::shared_ptr<OutgoingQueue> queue);
  OutgoingSender(OutgoingSender&& o) noexcept = default;
  OutgoingSender& operator=(OutgoingSender&&) = delete;
  OutgoingSender(const OutgoingSender&) = delete;
  ~OutgoingSender();
  boost::asio::awaitable<bool> send(OutgoingMessage& message) { return queue_->send(message); }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

// Set once by the socket writer when it stops; the connection's read loop ends on it.
struct WriterEnded {
  bool ended = false;  // touched only on the connection's strand
};

// A viewer whose picture is out of sight asks for no video: a wall of dozens of tiles would otherwise carry every
// stream through the web view for nobody. Set from the connection's read loop, read by its video forwarder.
struct VideoHold {
  std::atomic<bool> held{false};
  std::atomic<bool> resumed{false};  // the configuration goes out again before the next packet
  // A viewer that says how many video messages it has taken ({"op":"videoTaken","n":N}) is sent no more than
  // VIDEO_AHEAD_LIMIT ahead of that. The web view reads a socket as fast as it comes and queues every message for
  // the page, so a page that falls behind (a wall of dozens of live tiles on a slow machine) would otherwise show
  // pictures seconds old while its queue grows.
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> taken{0};
  std::uint64_t sent = 0;  // video messages out, the replay's included; the video forwarder's own after it starts
};

boost::asio::awaitable<void> forward_video(std::string device_key, MediaBroadcast::Receiver video,
                                           DeviceSessionPtr session, TraceSpanPtr span, OutgoingSender out,
                                           std::shared_ptr<VideoHold> hold);
boost::asio::awaitable<void> forward_audio(MediaBroadcast::Receiver audio, OutgoingSender out);
boost::asio::awaitable<void> forward_text(TextBroadcast::Receiver text, OutgoingSender out);
// Marks a ping due every 8 s, the first 8 s after it starts.
boost::asio::awaitable<void> keep_alive_ticker(std::shared_ptr<OutgoingQueue> queue);
// Writes queued messages (and due pings) until a write fails or every producer is gone; then marks the
// writer ended and cancels the socket's pending read so the connection notices at once.
boost::asio::awaitable<void> socket_writer(std::shared_ptr<RelaySocket> ws, std::shared_ptr<OutgoingQueue> queue,
                                           std::shared_ptr<WriterEnded> ended);

// One message straight on the socket (the replay before the tasks start); throws on a failed write.
boost::asio::awaitable<void> write_outgoing(RelaySocket& ws, const OutgoingMessage& message);

}  // namespace vornale
