/*
 * Runs one connection attempt of a device session until its video ends. start_connection chooses
 * between the resident shared server and a server of the session's own; either way yields a
 * Connection, after which the announcement and the reader and writer tasks are common. The shared
 * path works under the session's slot lock, where shared_slot records the current forwards, stale
 * ones still to be removed, and whether a server was started. A shared failure is returned if it
 * comes from the jar or a device still starting, and otherwise leads to the per-session path.
 */
#include "stream/session/session_start.hpp"

#include "stream/adb/adb_async.hpp"
#include "stream/session/control_io.hpp"
#include "stream/session/jar_identity.hpp"
#include "stream/session/session_clock.hpp"
#include "stream/session/shared_server.hpp"
#include "stream/session/stream_readers.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/blocking_job.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vornale {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view SHARED_OFF = "共享 server 已被 VORNALE_SHARED_SERVER=0 关闭，改用每会话 stock server";
constexpr std::string_view SHARED_WAIT_TIMED_OUT = "等待 shared 视频握手超时（10s）";

// The connected streams of either path, and what they were made by.
struct Connection {
  std::shared_ptr<tcp::socket> video, audio, control;
  std::string device_name;
  std::optional<ServerProcess> server;
  std::optional<SharedStreamInfo> shared;
  std::optional<std::chrono::steady_clock::duration> video_idle_limit;
  // Empty sockets are skipped, and close errors are ignored because the other side or a task may
  // have ended the connection already.
  void close() {
    boost::system::error_code ignored;
    for (auto* s : {&video, &audio, &control}) {
      if (*s) (*s)->close(ignored);
    }
    if (server) server->kill();
  }
};

// Leaves the shared field empty, which is how start_connection later tells the two paths apart.
Connection from_streams(ConnectedStreams&& c) {
  return Connection{std::move(c.video),  std::move(c.audio), std::move(c.control), std::move(c.device_name),
                    std::move(c.server), std::nullopt,       c.video_idle_limit};
}

// Carries no server process, so close() drops the sockets only and leaves the resident server
// running.
Connection from_shared(SharedConnection&& c) {
  Connection out{c.video, c.audio, c.control, c.info.device_name, std::nullopt, c.info, std::nullopt};
  return out;
}

// Stops the connection's tasks and closes its sockets and server however the attempt ends.
struct ConnectionScope {
  TaskGroup& tasks;
  Connection& conn;
  ~ConnectionScope() {
    tasks.stop();
    conn.close();
  }
};

asio::awaitable<Result<Connection>> per_session_connection(DeviceSessionPtr session, const AttemptContext& ctx,
                                                           TaskGroup& tasks) {
  auto streams = co_await connect_with_fallback(session, ctx, tasks);
  if (!streams) co_return streams.failure();
  co_return from_streams(std::move(*streams));
}

// Reads the header through recorded forwards; repeats within 10 s after a fresh start.
asio::awaitable<SharedHandshakeOutcome> wait_started_header(SharedForwards ports, bool audio, TraceSpanPtr span) {
  // Taken once, so that both ends of each time difference come from the same clock even if another
  // is installed meanwhile.
  auto clock = SessionClock::current();
  const auto begin = clock->now();
  for (;;) {
    auto out = co_await shared_handshake(SHARED_START_HANDSHAKE_LIMIT, ports, audio, span);
    // Only a missing answer is worth another try; a connection or a definite failure goes straight
    // back. The caller can therefore rely on never getting SharedNoAnswer.
    if (!std::holds_alternative<SharedNoAnswer>(out)) co_return out;
    if (clock->now() - begin >= SHARED_START_WAIT) co_return Failure{std::string(SHARED_WAIT_TIMED_OUT)};
    co_await clock->sleep(SHARED_RETRY_GAP);
    // Tested again because the pause itself may have used up the time: a try that ends just under
    // the limit still sleeps, but no new handshake begins after it.
    if (clock->now() - begin >= SHARED_START_WAIT) co_return Failure{std::string(SHARED_WAIT_TIMED_OUT)};
  }
}

// The shared path's fresh start, under the slot lock; success records the forwards.
asio::awaitable<Result<Connection>> shared_fresh_start(DeviceSessionPtr session, const AttemptContext& ctx,
                                                       const std::string& device_jar, const StreamOptions& options) {
  DeviceSession& s = *session;
  const std::string& key = ctx.session.device_key;
  // Held until this coroutine returns, so the slot cannot change between making the forwards and
  // recording them. shared_connection has left its own guarded block by then, as this is the same
  // lock.
  AsyncMutex::Guard slot = co_await s.shared_slot_lock.lock();
  auto open = co_await wait_adb_port_open(key);
  if (!open) co_return open.failure();
  // Left behind when an earlier attempt was cut off while removing them.
  if (s.shared_slot.stale.present) {
    co_await remove_shared_forwards(ctx.session.adb, key, s.shared_slot.stale);
    s.shared_slot.stale = SharedForwards{};
  }
  std::vector<std::string> args{"forward", "--list"};
  auto listing = co_await shared_adb_command(ctx.session.adb, std::move(args));
  if (!listing) co_return listing.failure();
  SharedForwards ports{true, 0, 0, 0};
  const std::array<std::string, 3> suffixes{"", "_ctrl", "_audio"};
  // Runs in parallel with suffixes, so the orders must match: index 1 pairs "_ctrl" with
  // ports.control, and index 2 pairs "_audio" with ports.audio.
  const std::array<std::uint16_t*, 3> slots{&ports.video, &ports.control, &ports.audio};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = co_await shared_forward(ctx.session.adb, key, listing->out, suffixes[i]);
    if (!p) co_return p.failure();
    *slots[i] = *p;
  }
  stream_trace_step(ctx.span, "shared_forwards");
  // A server started earlier in this session may still be running, so it gets one short handshake
  // first. No answer falls through to a new start, while a failure ends the attempt.
  if (s.shared_slot.started) {
    auto out = co_await shared_handshake(SHARED_REUSE_HANDSHAKE_LIMIT, ports, options.audio, ctx.span);
    if (auto* f = std::get_if<Failure>(&out)) co_return *f;
    if (auto* c = std::get_if<SharedConnection>(&out)) {
      s.shared_slot.current = ports;
      stream_trace_step(ctx.span, "shared_header");
      co_return from_shared(std::move(*c));
    }
  }
  auto state = co_await shared_server_start(ctx.session.adb, key, device_jar, options);
  if (!state) co_return state.failure();
  // Set before the header has arrived: if the wait below times out, the next attempt tries a
  // handshake with this server before starting another.
  s.shared_slot.started = true;
  stream_trace_step(ctx.span, "shared_process", {{"state", *state}});
  auto out = co_await wait_started_header(ports, options.audio, ctx.span);
  if (auto* f = std::get_if<Failure>(&out)) co_return *f;
  // Recorded only once the header was read through them, so a later attempt reuses only forwards
  // that have worked.
  s.shared_slot.current = ports;
  stream_trace_step(ctx.span, "shared_header");
  // With failures returned above and no-answer ruled out by wait_started_header, a connection is
  // the only alternative left.
  co_return from_shared(std::get<SharedConnection>(std::move(out)));
}

// The shared path up to its outcome: a connection, or the shared error (not yet judged).
asio::awaitable<Result<Connection>> shared_connection(DeviceSessionPtr session, const AttemptContext& ctx,
                                                      const std::string& device_jar, const StreamOptions& options,
                                                      bool& jar_failed) {
  DeviceSession& s = *session;
  {
    AsyncMutex::Guard slot = co_await s.shared_slot_lock.lock();
    // The quickest way in: when the recorded forwards still answer, the jar check and the adb
    // commands are skipped altogether.
    if (s.shared_slot.current.present) {
      stream_trace_step(ctx.span, "shared_rule_reuse");
      auto out = co_await shared_handshake(SHARED_REUSE_HANDSHAKE_LIMIT, s.shared_slot.current, options.audio, ctx.span);
      if (auto* c = std::get_if<SharedConnection>(&out)) {
        stream_trace_step(ctx.span, "shared_header");
        co_return from_shared(std::move(*c));
      }
      if (auto* f = std::get_if<Failure>(&out)) co_return *f;
      // Noted as stale before the removal is awaited. If the attempt is cancelled during that
      // wait, shared_fresh_start still finds them and removes them next time.
      s.shared_slot.stale = s.shared_slot.current;
      s.shared_slot.current = SharedForwards{};
      co_await remove_shared_forwards(ctx.session.adb, ctx.session.device_key, s.shared_slot.stale);
      s.shared_slot.stale = SharedForwards{};
      stream_trace_step(ctx.span, "shared_rule_stale");
    }
  }
  // Kept in a local because ensure_server_jar receives a pointer to it and uses that across its
  // own waits.
  const std::optional<BridgeSelfHeal> heal = attempt_self_heal(ctx);
  auto jar = co_await ensure_server_jar(ctx.session.adb, ctx.session.device_key, session, ctx.session.jar,
                                        ctx.session.pushed_jars, ctx.span, ctx.cancel, true, heal ? &*heal : nullptr);
  if (!jar) {
    // Tells the caller that the shared server was not even tried, so the failure is passed on
    // without judging the device or falling back.
    jar_failed = true;
    co_return jar.failure();
  }
  co_return co_await shared_fresh_start(session, ctx, device_jar, options);
}

asio::awaitable<bool> device_state_is_device(const AttemptContext& ctx) {
  try {
    // The job runs on another pool, so it takes copies of the path and key instead of referring to
    // the attempt's context.
    auto job = [adb = ctx.session.adb, key = ctx.session.device_key] { return adb_state_is_device(adb, key); };
    co_return co_await run_blocking_cancellable(command_pool(), std::move(job));
  } catch (const boost::system::system_error& e) {
    // Cancellation must go on to the caller. Any other error counts as a device that is not ready.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return false;
}

asio::awaitable<void> viewers_gone(DeviceSession& session) {
  for (;;) {
    // The ticket is taken before the count is read, so that a viewer leaving between the test and
    // the wait is not missed.
    const std::uint64_t ticket = session.viewer_notice.ticket();
    if (session.viewer_count.load() == 0) co_return;
    co_await session.viewer_notice.wait(ticket);
  }
}

}  // namespace

// Zero is refused for all three values, so a session with max_size 0, meaning no limit, takes the
// per-session path. The bit rate may go up to 2147483647, the largest signed 32-bit number.
bool shared_options_allowed(const StreamOptions& o) {
  return o.max_size >= 1 && o.max_size <= 65535 && o.max_fps >= 1 && o.max_fps <= 65535 && o.video_bit_rate >= 1 &&
         o.video_bit_rate <= 2147483647u;
}

asio::awaitable<Result<void>> start_connection(DeviceSessionPtr session, const AttemptContext& ctx) {
  DeviceSession& s = *session;
  const std::string& key = ctx.session.device_key;
  clear_connection_state(s);
  auto id = jar_fingerprint(ctx.session.jar);
  if (!id) co_return id.failure();
  const std::string device_jar = device_jar_path(id->fingerprint);

  bool shared_path = true;
  const char* env = std::getenv(SHARED_SERVER_ENV);
  // Only the exact text "0" switches the shared path off; an unset variable or "false" leaves it
  // on.
  if (env && std::string_view(env) == "0") {
    std::fprintf(stderr, "[stream] %s\n", std::string(SHARED_OFF).c_str());
    shared_path = false;
  } else if (!is_shared_build(*id)) {
    const JarIdentity want = shared_build_identity();
    std::fprintf(stderr, "[stream] 共享 server 门禁不匹配（指纹 %s / %llu 字节），本机将走每会话 stock server；期望 %s / %llu\n",
                 id->fingerprint.c_str(), static_cast<unsigned long long>(id->size), want.fingerprint.c_str(),
                 static_cast<unsigned long long>(want.size));
    shared_path = false;
  }
  const StreamOptions options = session_stream_options(s);
  // An earlier fallback leaves shared_disabled set, and while it is set, attempts go straight to
  // the per-session path.
  if (shared_path && (!shared_options_allowed(options) || s.shared_disabled.load())) shared_path = false;

  TaskGroup tasks(co_await asio::this_coro::executor);
  Connection conn;
  // Declared after tasks and conn, so it is destroyed first and can still use both. It refers to
  // conn, and so also closes a connection assigned further down.
  ConnectionScope scope{tasks, conn};

  if (!shared_path) {
    s.shared_starting.store(false);
    s.shared_active.store(false);
    auto c = co_await per_session_connection(session, ctx, tasks);
    if (!c) co_return c.failure();
    conn = std::move(*c);
  } else {
    s.shared_starting.store(true);
    bool jar_failed = false;
    auto c = co_await shared_connection(session, ctx, device_jar, options, jar_failed);
    if (c) {
      conn = std::move(*c);
      s.shared_active.store(true);
      s.shared_disabled.store(false);
      s.offline_waits.store(0);
    } else if (jar_failed) {
      // Neither the fallback nor shared_disabled applies here, so the next attempt may use the
      // shared path again.
      co_return c.failure();
    } else if (c.error().starts_with(ERR_DEVICE_STARTING)) {
      stream_trace_step(ctx.span, "shared_device_starting", {{"err", c.error()}});
      s.shared_active.store(false);
      co_return c.failure();
    } else {
      // Other errors are judged by the adb state. If the device is not ready, the error gets the
      // device-starting prefix and shared_disabled stays as it was; if it is ready, the shared
      // path is blamed and switched off for this session.
      const bool device = co_await device_state_is_device(ctx);
      if (!device) {
        const std::string text = std::string(ERR_DEVICE_STARTING) + c.error();
        stream_trace_step(ctx.span, "shared_device_starting", {{"err", text}});
        s.shared_active.store(false);
        co_return fail(text);
      }
      stream_trace_step(ctx.span, "shared_fallback", {{"err", c.error()}});
      s.shared_disabled.store(true);
      s.shared_active.store(false);
      auto per = co_await per_session_connection(session, ctx, tasks);
      if (!per) co_return per.failure();
      conn = std::move(*per);
    }
  }

  // Announce the stream.
  {
    std::string json;
    {
      // The lock covers the update and the building of the text; sending happens after its
      // release.
      auto meta = s.metadata.lock_anyway();
      meta->device_name = conn.device_name;
      json = viewer_meta_json(*meta, options);
    }
    s.text->send(std::move(json));
  }
  std::fprintf(stderr, "[stream:%s] server 已连接 device=%s\n", key.c_str(), conn.device_name.c_str());
  stream_trace_step(ctx.span, "handshake_done", {{"device", conn.device_name}});

  const bool shared = conn.shared.has_value();
  // From here the tasks run beside the video reader. Whatever ends the video also ends this
  // coroutine, and the scope then stops them and closes their sockets.
  tasks.spawn(write_control_messages(s.control, s.control_receiver_lock, conn.control, s.clipboard_seq, shared));
  tasks.spawn(read_device_messages(conn.control, s.text));
  s.text->send(status_message_json("streaming", std::nullopt));
  if (conn.audio) tasks.spawn(read_audio_stream(session, conn.audio, ctx.span));

  // Here the attempt lasts as long as the video stream does; viewers leaving does not end it.
  if (!shared) co_return co_await read_video_stream(session, conn.video, std::nullopt, ctx.span, conn.video_idle_limit);
  // The first side to finish cancels the other. Index 0 carries the video reader's own result.
  // Otherwise the last viewer has left, and the attempt ends as a success with stream_paused set,
  // which drops the sockets but not the resident server.
  auto race = read_video_stream(session, conn.video, conn.shared, ctx.span) || viewers_gone(s);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  s.stream_paused.store(true);
  stream_trace_step(ctx.span, "shared_unsubscribe");
  co_return Result<void>();
}

}  // namespace vornale
