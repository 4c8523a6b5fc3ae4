/*
 * Serves one viewer from raw TCP socket to disconnect. The socket is upgraded to a WebSocket, its
 * request target is parsed, and an RTSP request goes to a handler of its own. Other viewers join
 * the device's session and get its cached meta and configuration packets written directly; live
 * traffic then passes through one queue, filled by forwarding tasks and emptied by a writer task.
 * Meanwhile this coroutine reads incoming messages until a read fails or the writer's end flag is
 * set, then detaches the viewer, aborts the tasks and closes the socket.
 */
#include "stream/relay/relay_connection.hpp"

#include "stream/relay/connection_tasks.hpp"
#include "stream/relay/relay_control.hpp"
#include "stream/relay/relay_log.hpp"
#include "stream/relay/relay_request.hpp"
#include "stream/relay/rtsp_viewer.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/session/viewer_side.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>


namespace vornale {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

void close_quietly(RelaySocket& ws) { close_relay_socket(ws); }

constexpr const char* UPGRADE_REQUEST_TIMEOUT = "升级请求超时（5s）";

// The upgrade request's read outcome, or none when the limit passed first (the read is then cancelled).
asio::awaitable<std::optional<boost::system::error_code>> read_upgrade_request(
    RelaySocket& ws, beast::flat_buffer& buffer, http::request<http::empty_body>& request) {
  using asio::experimental::awaitable_operators::operator||;
  // The read reports its error as a value: a failed operand would make the race wait for the timer.
  auto reading = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto expiring = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, RELAY_UPGRADE_REQUEST_LIMIT);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Whichever side finishes first cancels the other: index 0 is the read, with or without an
  // error, and index 1 the timer. So none means a timeout, while a failed read still returns its
  // error code.
  auto race = reading() || expiring();
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

}  // namespace

// A none result means the failure has been logged and the socket closed, so the caller just
// returns. Otherwise the pair holds the open WebSocket and the request target.
asio::awaitable<std::optional<std::pair<std::shared_ptr<RelaySocket>, std::string>>> accept_viewer_socket(
    asio::ip::tcp::socket socket, const RelayConfig& config) {
  auto ws = std::make_shared<RelaySocket>(std::move(socket));
  try {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    const auto read = co_await read_upgrade_request(*ws, buffer, request);
    if (!read) {
      relay_log(std::string("[relay] WS 握手失败: ") + UPGRADE_REQUEST_TIMEOUT);
      close_quietly(*ws);
      co_return std::nullopt;
    }
    if (*read) throw boost::system::system_error(*read);
    std::optional<std::string_view> origin;
    if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
    if (!relay_origin_allowed(origin, config.page_origins)) {
      relay_log("[relay] WS 握手失败: Origin 不被允许: " + std::string(*origin));
      // The refusal is a plain HTTP 403, possible because the WebSocket handshake has not been
      // answered yet. A failed write is ignored, as the socket is closed next either way.
      http::response<http::string_body> refused{http::status::forbidden, request.version()};
      refused.set(http::field::connection, "close");
      refused.prepare_payload();
      boost::system::error_code ignored;
      co_await http::async_write(ws->next_layer(), refused, asio::redirect_error(asio::use_awaitable, ignored));
      close_quietly(*ws);
      co_return std::nullopt;
    }
    // Copied, because the request is gone when this function returns.
    std::string target(request.target());
    ws->read_message_max(RELAY_MESSAGE_MAX);
    ws->write_buffer_bytes(RELAY_WRITE_BUFFER);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();  // the viewer may stay silent; pings keep it alive
    ws->set_option(timeouts);
    // Completes the handshake from the request already read above rather than reading a new one.
    co_await ws->async_accept(request, asio::use_awaitable);
    co_return std::make_pair(ws, std::move(target));
  } catch (const boost::system::system_error& e) {
    relay_log("[relay] WS 握手失败: " + e.code().message());
  }
  close_quietly(*ws);
  co_return std::nullopt;
}

asio::awaitable<void> handle_viewer_connection(asio::ip::tcp::socket socket, std::shared_ptr<SessionManager> manager,
                                               std::shared_ptr<const RelayConfig> config) {
  auto accepted = co_await accept_viewer_socket(std::move(socket), *config);
  if (!accepted) co_return;
  std::shared_ptr<RelaySocket> ws = std::move(accepted->first);
  auto parsed = parse_stream_request(accepted->second);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    relay_log("[relay] 拒绝连接: " + *reason);
    close_quietly(*ws);
    co_return;
  }
  const StreamRequest request = std::move(std::get<StreamRequest>(parsed));
  if (request.rtsp_engine) {
    auto rtsp = handle_rtsp_viewer(ws, request, manager);  // named: no owning temporary inside co_await
    co_await std::move(rtsp);
    co_return;
  }
  const std::string& key = request.device;
  const ViewerRole role = request.role;
  // Only a MASTER viewer is sent audio; for any other role the request's audio flag starts no
  // audio forwarding.
  const bool gets_audio = request.audio && role == ViewerRole::MASTER;

  TraceSpanPtr span = stream_trace_begin("ws", key, 0);
  stream_trace_step(span, "ws_handshake",
                    {{"role", std::string(viewer_role_text(role))}, {"params", request.custom_options ? "true" : "false"}});

  // The last colon splits host from port, so a host with colons of its own stays whole.
  const auto colon = key.rfind(':');
  std::optional<MediaBroadcast::Receiver> audio_rx;
  std::optional<ViewerReceivers> receivers;
  // Joined under the registry lock, so the session cannot be replaced between finding it and counting in.
  DeviceSessionPtr session = manager->get_or_create_session(
      std::string_view(key).substr(0, colon), std::string_view(key).substr(colon + 1), request.stream_options(),
      request.direct_request(), [&](DeviceSession& s) {
        stream_trace_step(span, "session_ready", {{"viewers", std::to_string(s.viewer_count.load())}});
        if (gets_audio && !session_has_audio(s)) {
          relay_log("[relay:" + key + "] 会话无音频：重启会话带上音频（单控音频路径）");
          stream_trace_step(span, "audio_restart");
          restart_session_with_audio(s);
        }
        // The receivers are attached before the cached state is read further down, so there is no
        // gap between the snapshot and the live packets.
        if (gets_audio) audio_rx.emplace(s.audio->subscribe());
        receivers.emplace(attach_viewer(s));
      });

  // Late-joiner replay: the meta text, then the cached configuration packets, before any live packet.
  const StreamMeta meta = session_meta_snapshot(*session);
  const StreamOptions options = session_stream_options(*session);
  std::uint64_t replayed_video = 0;
  try {
    const OutgoingMessage meta_text =
        OutgoingMessage::text_message(std::make_shared<const std::string>(viewer_meta_json(meta, options)));
    // Written straight to the socket: no writer task runs yet, and a WebSocket stream allows one
    // write at a time. Once the tasks start, output goes through the queue.
    co_await write_outgoing(*ws, meta_text);
    if (meta.video_config) {
      const OutgoingMessage config =
          OutgoingMessage::media(MEDIA_TAG_VIDEO, std::make_shared<const MediaPacket>(*meta.video_config));
      co_await write_outgoing(*ws, config);
      ++replayed_video;
    }
    if (gets_audio && meta.audio_config) {
      const OutgoingMessage config =
          OutgoingMessage::media(MEDIA_TAG_AUDIO, std::make_shared<const MediaPacket>(*meta.audio_config));
      co_await write_outgoing(*ws, config);
    }
  } catch (const boost::system::system_error&) {
    // The socket writer finds the broken socket and ends the connection.
  }
  stream_trace_step(span, "meta_replay",
                    {{"cached_codec", meta.codec ? "true" : "false"},
                     {"cached_size", meta.device_name.empty() ? "false" : "true"},
                     {"audio", gets_audio ? "true" : "false"}});

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<OutgoingQueue>();
  auto ended = std::make_shared<WriterEnded>();
  auto hold = std::make_shared<VideoHold>();
  // Starts at 1 when a cached video packet was replayed, otherwise at 0, so the count includes the
  // packet that bypassed the queue.
  hold->sent = replayed_video;
  ConnectionTasks tasks;
  tasks.spawn(ex, forward_video(key, std::move(receivers->video), session, span, OutgoingSender(queue), hold));
  tasks.spawn(ex, forward_text(std::move(receivers->text), OutgoingSender(queue)));
  if (audio_rx) tasks.spawn(ex, forward_audio(std::move(*audio_rx), OutgoingSender(queue)));
  tasks.spawn(ex, socket_writer(ws, queue, ended));
  tasks.spawn(ex, keep_alive_ticker(queue));

  beast::flat_buffer buffer;
  while (!ended->ended) {
    boost::system::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // a close frame, the end of the stream, a read error or an oversize message
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Text is tried as a hold message, then as a taken report, and only then as control, so the
    // first two work for every role while control needs MASTER. Binary messages are discarded.
    if (const auto held = ws->got_text() ? parse_video_hold(text) : std::nullopt) {
      // exchange returns the previous state, so resumed is set only on a change from held to not
      // held; a repeated release does nothing more.
      if (hold->held.exchange(*held) && !*held) hold->resumed.store(true);
    } else if (const auto taken = ws->got_text() ? parse_video_taken(text) : std::nullopt) {
      // The count is stored before counting is switched on, so whoever sees the switch finds a
      // count in place.
      hold->taken.store(*taken);
      hold->counting.store(true);
    } else if (ws->got_text() && role == ViewerRole::MASTER) {
      if (auto error = handle_control_text(manager, key, text)) {
        relay_log("[relay:" + key + "] 上行处理失败: " + *error);
      }
    }
    // async_read appends to the buffer, so it is emptied after each message; text points into it
    // and must not be used from here on.
    buffer.consume(buffer.size());
  }

  // Detached before the trace event, so the logged count no longer includes this viewer.
  detach_viewer(*session);
  stream_trace_event("ws", key, "viewer_out",
                     {{"role", std::string(viewer_role_text(role))},
                      {"viewers", std::to_string(session->viewer_count.load())}});
  // ConnectionTasks has no destructor that aborts its entries, so without this call the tasks
  // would not be cancelled when the viewer leaves.
  tasks.abort_all();
  close_quietly(*ws);
}

}  // namespace vornale
