/*
 * Carries one viewer's video, audio and text from the broadcasts to its WebSocket through a
 * bounded queue. The forwarders are producers, each holding an OutgoingSender that counts it, and
 * socket_writer is the consumer. Shutdown runs both ways: once the last sender is gone, recv()
 * drains the queue and then returns nothing; once the writer ends, send() returns false and the
 * forwarders stop. Pings are a counter beside the queue, so they need no room in it.
 */
#include "stream/relay/relay_output.hpp"

#include "stream/relay/relay_log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <utility>

namespace vornale {

namespace asio = boost::asio;

OutgoingMessage OutgoingMessage::media(std::uint8_t tag, std::shared_ptr<const MediaPacket> payload) {
  OutgoingMessage m;
  m.kind = Kind::BINARY;
  m.tag = tag;
  m.payload = std::move(payload);
  return m;
}

OutgoingMessage OutgoingMessage::text_message(std::shared_ptr<const std::string> text) {
  OutgoingMessage m;
  m.kind = Kind::TEXT;
  m.text = std::move(text);
  return m;
}

// Waits for room and gives false once the consumer is gone. The message is moved from only when it
// is queued.
asio::awaitable<bool> OutgoingQueue::send(OutgoingMessage& message) {
  for (;;) {
    co_await room_waiters_.wait(mutex_, [&] { return consumer_gone_ || items_.size() < capacity_; });
    // The writer shares the producers' strand: it starts the write at once, instead of after a round through
    // the io threads' queue behind every other viewer's packet.
    WaitList::Deferred writer(WaitList::Resume::HERE);
    {
      std::lock_guard lock(mutex_);
      if (consumer_gone_) co_return false;
      // Another producer may have taken the free place between the wait and this lock, so the room
      // is checked again.
      if (items_.size() >= capacity_) continue;
      items_.push_back(std::move(message));
      item_waiters_.take_one(writer);
    }
    // Woken only after the lock is released: the writer resumes right here, and its recv() takes
    // the same mutex.
    writer.wake();
    co_return true;
  }
}

asio::awaitable<std::optional<OutgoingMessage>> OutgoingQueue::recv() {
  for (;;) {
    co_await item_waiters_.wait(mutex_, [&] { return pings_ > 0 || !items_.empty() || producers_ == 0; });
    std::lock_guard lock(mutex_);
    // Pings go ahead of queued messages, so a backlog doesn't hold up the keep-alive by its whole
    // length.
    if (pings_ > 0) {
      --pings_;
      co_return OutgoingMessage{};
    }
    if (!items_.empty()) {
      std::optional<OutgoingMessage> m(std::move(items_.front()));
      items_.pop_front();
      room_waiters_.wake_one();
      co_return m;
    }
    // Tested last, so messages queued before the last producer left are still handed out.
    if (producers_ == 0) co_return std::nullopt;
  }
}

void OutgoingQueue::ping_due() {
  std::lock_guard lock(mutex_);
  ++pings_;
  item_waiters_.wake_one();
}

void OutgoingQueue::add_producer() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void OutgoingQueue::drop_producer() {
  std::lock_guard lock(mutex_);
  if (--producers_ == 0) item_waiters_.wake_all();
}

void OutgoingQueue::close_consumer() {
  std::lock_guard lock(mutex_);
  consumer_gone_ = true;
  items_.clear();
  // Every waiting sender has to wake, since each must see consumer_gone_ and give up; no room will
  // be freed for them later.
  room_waiters_.wake_all();
}

std::size_t OutgoingQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

OutgoingSender::OutgoingSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {
  queue_->add_producer();
}

OutgoingSender::~OutgoingSender() {
  // A sender that was moved from has no queue left and must not lower the count a second time.
  if (queue_) queue_->drop_producer();
}

asio::awaitable<void> forward_video(std::string device_key, MediaBroadcast::Receiver video, DeviceSessionPtr session,
                                    TraceSpanPtr span, OutgoingSender out, std::shared_ptr<VideoHold> hold) {
  bool first = true;
  bool frame_sent = false;
  bool behind = false;  // a counting viewer too far behind: nothing goes out until it catches up
  bool config_again = false;
  const auto gap_text = std::make_shared<const std::string>(VIDEO_GAP_TEXT);
  for (;;) {
    auto got = co_await video.recv();
    if (got.status == MediaBroadcast::Status::CLOSED) co_return;
    if (got.status == MediaBroadcast::Status::LAGGED) {
      // The viewer reads too slowly: it resumes at the oldest packet still held; nobody is cut off.
      relay_log("[relay:" + device_key + "] viewer 落后 " + std::to_string(got.missed) + " 帧，丢帧等下一个关键帧");
      continue;
    }
    if (got.status != MediaBroadcast::Status::ITEM) continue;
    // Packets are still received while held, just not sent, so the receiver keeps up with the
    // broadcast.
    if (hold->held.load()) continue;
    if (hold->counting.load()) {
      const std::uint64_t taken = hold->taken.load();
      // `taken` is the viewer's own figure and may exceed `sent`; without the test the unsigned
      // subtraction would wrap. Sent 10 and taken 12 gives 0.
      const std::uint64_t ahead = hold->sent > taken ? hold->sent - taken : 0;
      if (!behind && ahead >= VIDEO_AHEAD_LIMIT) {
        behind = true;
        stream_trace_event("ws", device_key, "viewer_behind", {{"ahead", std::to_string(ahead)}});
      }
      if (behind) {
        // Sending stops at the limit but resumes only at half of it, so the viewer doesn't flip
        // between the two states on each packet. With a limit of 60, it stops at 60 and resumes at
        // 30.
        if (ahead > VIDEO_AHEAD_LIMIT / 2) continue;
        // The packets skipped meanwhile leave the viewer's decoder without its references: it is told so, and asks
        // for a keyframe; the configuration goes again as after a hold.
        behind = false;
        config_again = true;
        OutgoingMessage gap = OutgoingMessage::text_message(gap_text);
        if (!co_await out.send(gap)) co_return;
      }
    }
    // Both flags are cleared in the same pass, so a resume and a gap that coincide send the
    // configuration once.
    const bool after_gap = std::exchange(config_again, false);
    if (hold->resumed.exchange(false) || after_gap) {
      // The parameter sets may have changed while held; the viewer picks the picture up at its next keyframe.
      if (auto config = session_meta_snapshot(*session).video_config) {
        OutgoingMessage c = OutgoingMessage::media(MEDIA_TAG_VIDEO, std::make_shared<const MediaPacket>(std::move(*config)));
        if (!co_await out.send(c)) co_return;
        // The configuration goes out as a video message, so it is counted like one; `sent` must
        // match what the viewer counts as taken.
        ++hold->sent;
      }
    }
    // A count of 0 marks the packet as configuration in the trace. The size is read here because
    // got.item is moved away below.
    const std::uint64_t frames = session->frame_count.load();
    const std::string bytes = std::to_string(got.item->size());
    if (first) {
      first = false;
      stream_trace_step(span, "first_packet", {{"bytes", bytes}, {"config", frames == 0 ? "true" : "false"}});
    }
    if (frames != 0 && !frame_sent) {
      frame_sent = true;
      stream_trace_step(span, "first_frame_sent", {{"bytes", bytes}});
      stream_trace_summary(span, true);
    }
    OutgoingMessage m = OutgoingMessage::media(MEDIA_TAG_VIDEO, std::move(got.item));
    if (!co_await out.send(m)) co_return;
    ++hold->sent;
  }
}

namespace {

// Passes one broadcast on until it closes or the writer is gone. A full queue makes it wait in
// send(), with nothing received meanwhile.
template <class T, class Wrap>
asio::awaitable<void> forward_quietly(typename Broadcast<T>::Receiver rx, OutgoingSender out, Wrap wrap) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.status == Broadcast<T>::Status::CLOSED) co_return;
    if (got.status != Broadcast<T>::Status::ITEM) continue;  // a lag is skipped without a word
    OutgoingMessage m = wrap(std::move(got.item));
    if (!co_await out.send(m)) co_return;
  }
}

}  // namespace

asio::awaitable<void> forward_audio(MediaBroadcast::Receiver audio, OutgoingSender out) {
  return forward_quietly<MediaPacket>(std::move(audio), std::move(out), [](std::shared_ptr<const MediaPacket> p) {
    return OutgoingMessage::media(MEDIA_TAG_AUDIO, std::move(p));
  });
}

asio::awaitable<void> forward_text(TextBroadcast::Receiver text, OutgoingSender out) {
  return forward_quietly<std::string>(std::move(text), std::move(out), [](std::shared_ptr<const std::string> t) {
    return OutgoingMessage::text_message(std::move(t));
  });
}

asio::awaitable<void> keep_alive_ticker(std::shared_ptr<OutgoingQueue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + RELAY_PING_INTERVAL;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    queue->ping_due();
    // Counted from the previous due time, not from now, so a late wake-up doesn't shift the pings
    // after it.
    next += RELAY_PING_INTERVAL;
  }
}

// Sends one message. Both references must stay valid until the write completes, as the buffers
// point into the message; socket_writer keeps it in its frame and awaits each write before the
// next.
asio::awaitable<void> write_outgoing(RelaySocket& ws, const OutgoingMessage& message) {
  switch (message.kind) {
    case OutgoingMessage::Kind::PING: {
      const boost::beast::websocket::ping_data empty;
      co_await ws.async_ping(empty, asio::use_awaitable);
      break;
    }
    case OutgoingMessage::Kind::TEXT:
      ws.text(true);
      co_await ws.async_write(asio::buffer(*message.text), asio::use_awaitable);
      break;
    case OutgoingMessage::Kind::BINARY: {
      ws.binary(true);
      // Tag and payload go out as one message without joining them: the payload is the shared buffer.
      const std::array<asio::const_buffer, 2> parts{asio::buffer(&message.tag, 1), asio::buffer(*message.payload)};
      co_await ws.async_write(parts, asio::use_awaitable);
      break;
    }
  }
}

asio::awaitable<void> socket_writer(std::shared_ptr<RelaySocket> ws, std::shared_ptr<OutgoingQueue> queue,
                                    std::shared_ptr<WriterEnded> ended) {
  try {
    for (;;) {
      std::optional<OutgoingMessage> m = co_await queue->recv();
      if (!m) break;
      co_await write_outgoing(*ws, *m);
    }
  } catch (const boost::system::system_error&) {
    // A failed write: the socket is broken.
  }
  // Set before the two steps below, so a task they wake already finds it true. Closing the queue
  // frees waiting forwarders, and the cancel ends operations still pending on the TCP socket.
  ended->ended = true;
  queue->close_consumer();
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(*ws).cancel(ignored);
}

}  // namespace vornale
