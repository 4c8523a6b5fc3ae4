/*
 * Serves one viewer whose pictures come from a shared RTSP connection. handle_rtsp_viewer acquires
 * that connection, opens a box control channel for a master that gave a port, and queues the meta
 * text and codec configuration. It then starts three tasks: the video forwarder and the ping
 * ticker feed the queue, and the writer drains it to the socket. Its own loop reads the viewer's
 * messages until the socket or the writer ends. The tasks are aborted first, then the directory
 * entry and the connection are given back.
 */
#include "stream/relay/rtsp_viewer.hpp"

#include "stream/relay/connection_tasks.hpp"
#include "stream/relay/relay_log.hpp"
#include "stream/relay/rtsp_viewer_meta.hpp"
#include "stream/relay/rtsp_viewer_ops.hpp"
#include "stream/rtsp/box_control_directory.hpp"
#include "stream/rtsp/rtsp_account.hpp"
#include "stream/rtsp/rtsp_sources.hpp"
#include "support/runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>


namespace vornale {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A fresh connection with the account as configured at this moment.
asio::awaitable<Result<RtspClientPtr>> connect_with_account(std::string host, std::uint16_t port) {
  const auto read = [] { return read_rtsp_account(); };
  const RtspAccount account = co_await run_blocking(read);
  auto connecting = rtsp_connect(host, port, account.user, account.password, RTSP_CONNECT_TIMEOUT);
  co_return co_await std::move(connecting);
}

std::string error_message_json(const std::string& error) {
  Json j = Json::object();
  j["message"] = error;
  j["type"] = "error";
  // Error text may hold bytes that are not UTF-8. By default dump throws on them; with replace it
  // writes U+FFFD.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_keyframe_request(std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  // Malformed JSON and non-objects count as no request, so a viewer's stray text is ignored
  // without a log line.
  if (!parsed || !parsed.value().is_object()) return false;
  const auto it = parsed.value().find("op");
  return it != parsed.value().end() && it->is_string() && it->get<std::string>() == "keyframe";
}

}  // namespace

asio::awaitable<void> forward_rtsp_video(AccessUnitBroadcast::Receiver frames, TraceSpanPtr span, OutgoingSender out) {
  bool first = true;
  for (;;) {
    auto got = co_await frames.recv();
    if (got.status == AccessUnitBroadcast::Status::CLOSED) co_return;
    if (got.status == AccessUnitBroadcast::Status::LAGGED) {
      // Missed units are not sent again; the loop goes on with the next one the receiver still
      // has.
      relay_log("[relay:rtsp] viewer 落后 " + std::to_string(got.missed) + " 帧");
      continue;
    }
    if (got.status != AccessUnitBroadcast::Status::ITEM) continue;
    if (first) {
      first = false;
      // Has to come before the item is moved into the message below, since its size is read here.
      stream_trace_step(span, "first_frame_sent", {{"bytes", std::to_string(got.item->size())}});
      stream_trace_summary(span, true);
    }
    OutgoingMessage m = OutgoingMessage::media(MEDIA_TAG_VIDEO, std::move(got.item));
    if (!co_await out.send(m)) co_return;
  }
}

// The request is held by reference across every suspension and its identity is read again at the
// end, so the caller must keep it alive until this coroutine finishes.
asio::awaitable<void> handle_rtsp_viewer(std::shared_ptr<RelaySocket> ws, const StreamRequest& request,
                                         std::shared_ptr<SessionManager> /*manager*/) {
  const std::string device = request.device;
  const ViewerRole role = request.role;
  TraceSpanPtr span = stream_trace_begin("ws-rtsp", device, 0);
  stream_trace_step(span, "ws_handshake", {{"role", std::string(viewer_role_text(role))}});

  const auto [host, port_text] = split_stream_device(device);
  const std::optional<std::uint16_t> port = parse_stream_port(port_text);
  if (!port) {
    relay_log("[relay:rtsp] vport 非法 " + port_text);
    close_relay_socket(*ws);
    co_return;
  }
  // Rebuilt from the parsed number, so "host:+554" and "host:0554" share the source of "host:554".
  const std::string key = host + ":" + std::to_string(*port);

  RtspConnector connect = [h = host, p = *port] { return connect_with_account(h, p); };
  auto acquiring = acquire_rtsp_source(key, std::move(connect));  // named: no owning temporary inside co_await
  Result<RtspClientPtr> acquired = co_await std::move(acquiring);
  if (!acquired) {
    const std::string& error = acquired.error();
    relay_log("[relay:rtsp] 建链失败 " + device + ": " + error);
    stream_trace_summary(span, false, {{"err", error}});
    const OutgoingMessage message =
        OutgoingMessage::text_message(std::make_shared<const std::string>(error_message_json(error)));
    // Written straight to the socket, as neither the queue nor its writer exists yet.
    try {
      co_await write_outgoing(*ws, message);
    } catch (const boost::system::system_error&) {
      // The viewer has gone already.
    }
    close_relay_socket(*ws);
    co_return;
  }
  const RtspClientPtr client = std::move(acquired.value());
  stream_trace_step(span, "session_ready");

  RtspViewerControl control{client, nullptr, request.identity.value_or("")};
  // A viewer role gets no channel even with a ctrlPort. When opening fails, the master still gets
  // the picture, and the meta text tells it that touch and text are off.
  if (request.ctrl_port && role == ViewerRole::MASTER) {
    auto opening = open_box_control(host, *request.ctrl_port);
    Result<BoxControlChannelPtr> opened = co_await std::move(opening);
    if (!opened) {
      relay_log("[relay:rtsp] 控制通道不可用: " + opened.error());
    } else {
      control.channel = std::move(opened.value());
      if (request.identity) BoxControlDirectory::global().add(*request.identity, control.channel);
    }
  }

  auto queue = std::make_shared<OutgoingQueue>();
  // Lives until this function returns, so the queue keeps a producer and the writer does not see
  // its end when the video forwarder alone finishes.
  OutgoingSender own(queue);
  const auto [width, height] = rtsp_frame_size(*client);
  // With room for 256 messages these never wait: the writer starts below.
  OutgoingMessage meta = OutgoingMessage::text_message(
      std::make_shared<const std::string>(rtsp_meta_json(width, height, control.channel != nullptr)));
  co_await own.send(meta);
  // Queued ahead of the frames, since a decoder needs the configuration before the first picture.
  // It is skipped while the connection has none.
  if (auto config = client->codec_config_copy(); !config.empty()) {
    OutgoingMessage config_message =
        OutgoingMessage::media(MEDIA_TAG_VIDEO, std::make_shared<const MediaPacket>(std::move(config)));
    co_await own.send(config_message);
  }

  // Subscribed before the start signal and PLAY, so that the units they bring find a receiver.
  // PLAY is also what a "keyframe" message sends.
  AccessUnitBroadcast::Receiver frames = client->frames->subscribe();
  client->start_signal.give();
  rtsp_send_play(*client);

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<WriterEnded>();
  ConnectionTasks tasks;
  tasks.spawn(ex, forward_rtsp_video(std::move(frames), span, OutgoingSender(queue)));
  tasks.spawn(ex, socket_writer(ws, queue, ended));
  tasks.spawn(ex, keep_alive_ticker(queue));

  beast::flat_buffer buffer;
  // The flag covers a writer that stops while a message is being handled: no read is pending then
  // for it to cancel.
  while (!ended->ended) {
    boost::system::error_code ec;
    // Errors land in ec and do not throw, so a lost connection still reaches the cleanup below.
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // a close frame, the end of the stream or a read error
    if (ws->got_text()) {
      const std::string text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (role == ViewerRole::VIEWER) {
        if (is_keyframe_request(text)) rtsp_send_play(*client);
      } else if (auto error = co_await handle_rtsp_text(control, text)) {
        relay_log("[relay:rtsp] 上行失败: " + *error);
      }
    }
    // async_read appends to the buffer, so without this the next message would start with the old
    // one. Binary messages are dropped here too.
    buffer.consume(buffer.size());
  }

  tasks.abort_all();
  // Tests the same two conditions under which the channel was added.
  if (control.channel && request.identity) BoxControlDirectory::global().remove(*request.identity, control.channel);
  co_await release_rtsp_source(key, client);
  stream_trace_event("ws-rtsp", device, "viewer_out", {});
  close_relay_socket(*ws);
}

}  // namespace vornale
