/*
 * Connects a session's streams by running one attempt in the chosen tunnel mode and, if that
 * fails, a second one in another mode. An attempt opens the tunnel and then the sockets; in the
 * adb modes the jar is deployed at the same time as the tunnel is opened. The two parallel steps
 * share a ConnectOutcome, through which the jar step tells the tunnel step whether a retry is
 * worthwhile. A failure carries the stage it happened in, which decides whether a fallback follows
 * and which text the caller gets. The session remembers the mode that worked and whether direct
 * mode failed, and both steer the next start.
 */
#include "stream/session/connect_fallback.hpp"

#include "stream/session/jar_identity.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>

namespace vornale {

namespace asio = boost::asio;

namespace {

// JAR ends the start without a fallback, since the other mode would need the same jar. A second
// attempt that fails at SOCKETS is reported together with the first failure.
enum class Stage { JAR, TUNNEL, SOCKETS };

struct AttemptFailure {
  Stage stage;
  std::string text;
};

using AttemptResult = std::variant<ConnectedStreams, AttemptFailure>;

asio::awaitable<Result<OpenedTunnel>> open_tunnel(const AttemptContext& ctx, DeviceSessionPtr session,
                                                  std::uint32_t scid, TunnelMode mode) {
  if (mode.kind != TunnelMode::Kind::DIRECT) co_return co_await open_adb_tunnel(ctx.tunnel(), session, scid, mode);
  // Both the hooks object and its open function may be empty; either case is an ordinary tunnel
  // failure, so the fallback still runs.
  if (!ctx.direct || !ctx.direct->open) co_return fail(DIRECT_UNAVAILABLE);
  co_return co_await ctx.direct->open(ctx, session, scid, mode);
}

// What the jar step tells the tunnel step beside it: whether it had to connect the instance to adb, once known.
class ConnectOutcome {
 public:
  void settle(bool connected) {
    int unknown = UNKNOWN;
    // The first settle wins. The closing settle(false) of deploy_jar therefore changes nothing
    // once the connect callback has reported true.
    if (state_.compare_exchange_strong(unknown, connected ? CONNECTED : NOT_CONNECTED)) notice_.notify_all();
  }
  asio::awaitable<bool> connected() {
    for (;;) {
      // The ticket is taken before the state is read, so a settle that falls between the read and
      // the wait is not missed.
      const std::uint64_t ticket = notice_.ticket();
      if (const int s = state_.load(); s != UNKNOWN) co_return s == CONNECTED;
      co_await notice_.wait(ticket);
    }
  }

 private:
  static constexpr int UNKNOWN = 0, CONNECTED = 1, NOT_CONNECTED = 2;
  std::atomic<int> state_{UNKNOWN};
  Notify notice_;
};

asio::awaitable<Result<bool>> deploy_jar(const AttemptContext& ctx, DeviceSessionPtr session,
                                         std::shared_ptr<ConnectOutcome> outcome) {
  // The deploy step gets a pointer to this value, so it has to stay in the coroutine frame until
  // that step is done.
  const std::optional<BridgeSelfHeal> heal = attempt_self_heal(ctx);
  // Named, not built inside the co_await expression (g++ 12 destroys such temporaries twice).
  std::function<void()> on_connected = [outcome] { outcome->settle(true); };
  auto jar = co_await ensure_server_jar(ctx.session.adb, ctx.session.device_key, session, ctx.session.jar,
                                        ctx.session.pushed_jars, ctx.span, ctx.cancel, false, heal ? &*heal : nullptr,
                                        std::move(on_connected));
  // Reached on success and failure alike. Without it a tunnel step whose first try failed would
  // wait forever for an answer.
  outcome->settle(false);
  co_return jar;
}

struct TunnelTry {
  Result<OpenedTunnel> opened;
  bool after_connect = false;  // opened once the jar step had connected the instance
};

asio::awaitable<TunnelTry> open_tunnel_beside_jar(const AttemptContext& ctx, DeviceSessionPtr session,
                                                  std::uint32_t scid, TunnelMode mode,
                                                  std::shared_ptr<ConnectOutcome> outcome) {
  auto first = co_await open_tunnel(ctx, session, scid, mode);
  if (first) co_return TunnelTry{std::move(first), false};
  // A refused tunnel may only mean that adb has not connected the instance yet. The wait ends as
  // soon as the jar step connects it, or when that step finishes without having done so.
  const bool connected = co_await outcome->connected();
  if (!connected) co_return TunnelTry{std::move(first), false};
  auto again = co_await open_tunnel(ctx, session, scid, mode);
  co_return TunnelTry{std::move(again), true};
}

asio::awaitable<AttemptResult> attempt(DeviceSessionPtr session, const AttemptContext& ctx, TunnelMode mode,
                                       std::uint32_t scid, const std::string& device_jar,
                                       const StreamOptions& options, TaskGroup& tasks) {
  std::optional<Result<OpenedTunnel>> tunnel;
  if (mode.kind == TunnelMode::Kind::DIRECT) {
    tunnel.emplace(co_await open_tunnel(ctx, session, scid, mode));
    // Direct mode gets a second try at opening before the attempt counts as failed. No jar is
    // deployed on this path.
    if (!*tunnel) tunnel.emplace(co_await open_tunnel(ctx, session, scid, mode));
  } else {
    auto prepared = co_await deploy_beside_adb_tunnel(session, ctx, scid, mode);
    if (prepared.jar_error) co_return AttemptFailure{Stage::JAR, *prepared.jar_error};
    tunnel.emplace(std::move(prepared.tunnel));
  }
  if (!*tunnel) co_return AttemptFailure{Stage::TUNNEL, tunnel->error()};
  // The empty failure is only a starting value: each branch below assigns a result or returns.
  Result<ConnectedStreams> streams = fail("");
  if (mode.kind == TunnelMode::Kind::DIRECT) {
    if (!ctx.direct || !ctx.direct->connect) co_return AttemptFailure{Stage::SOCKETS, DIRECT_UNAVAILABLE};
    streams = co_await ctx.direct->connect(ctx, std::move(**tunnel), session, options, tasks);
  } else {
    streams = co_await connect_stream_sockets(ctx.tunnel(), std::move(**tunnel), session, device_jar, options, tasks);
  }
  if (!streams) co_return AttemptFailure{Stage::SOCKETS, streams.error()};
  co_return std::move(*streams);
}

}  // namespace

asio::awaitable<JarAndTunnel> deploy_beside_adb_tunnel(DeviceSessionPtr session, const AttemptContext& ctx,
                                                       std::uint32_t scid, TunnelMode mode) {
  using asio::experimental::awaitable_operators::operator&&;
  auto outcome = std::make_shared<ConnectOutcome>();
  // Both steps run to their end even when one returns a failure, because a failed Result is a
  // normal value here; only an exception cancels the other step.
  auto both = deploy_jar(ctx, session, outcome) && open_tunnel_beside_jar(ctx, session, scid, mode, outcome);
  auto [jar, tried] = co_await std::move(both);
  if (!jar) co_return JarAndTunnel{jar.error(), fail("")};
  // A tunnel tried after the connect is final, whether it opened or not, and so is one that opened
  // when no connect was needed. Two cases go on to another try: a tunnel opened before the connect
  // took place, and one refused although no connect was needed.
  if (tried.after_connect || (tried.opened && !*jar)) co_return JarAndTunnel{std::nullopt, std::move(tried.opened)};
  // The jar step had to connect the instance to adb: a tunnel opened meanwhile may not have taken.
  auto again = co_await open_tunnel(ctx, session, scid, mode);
  co_return JarAndTunnel{std::nullopt, std::move(again)};
}

std::optional<BridgeSelfHeal> attempt_self_heal(const AttemptContext& ctx) {
  if (!ctx.direct || !ctx.direct->self_heal) return std::nullopt;
  return ctx.direct->self_heal(ctx);
}

TunnelMode choose_first_mode(DeviceSession& session, const StreamOptions& options) {
  const auto& d = session.direct_request;
  // A session that wants audio, lacks one of the ports or has already failed in direct mode skips
  // this branch.
  if (d && d->video_port != 0 && d->control_port != 0 && !session.direct_failed.load() && !options.audio) {
    return TunnelMode{TunnelMode::Kind::DIRECT, d->video_port, d->control_port};
  }
  if (auto last = *session.last_tunnel.lock_anyway()) return *last;
  return TunnelMode{TunnelMode::Kind::REVERSE, 0, 0};
}

TunnelMode fallback_mode(const TunnelMode& first) {
  // The ports are zero because they belong to direct mode, and a fallback is never direct.
  return TunnelMode{first.kind == TunnelMode::Kind::FORWARD ? TunnelMode::Kind::REVERSE : TunnelMode::Kind::FORWARD, 0,
                    0};
}

asio::awaitable<Result<ConnectedStreams>> connect_with_fallback(DeviceSessionPtr session, const AttemptContext& ctx,
                                                                TaskGroup& tasks) {
  const StreamOptions options = session_stream_options(*session);
  auto id = jar_fingerprint(ctx.session.jar);
  if (!id) co_return id.failure();
  const std::string device_jar = device_jar_path(id->fingerprint);
  // Both attempts use the same scid, jar path and options; only the tunnel mode differs.
  const std::uint32_t scid = draw_scid();

  const TunnelMode first = choose_first_mode(*session, options);
  auto one = co_await attempt(session, ctx, first, scid, device_jar, options, tasks);
  if (auto* ok = std::get_if<ConnectedStreams>(&one)) {
    *session->last_tunnel.lock_anyway() = first;
    co_return std::move(*ok);
  }
  const AttemptFailure f1 = std::get<AttemptFailure>(std::move(one));
  // A session that closes or restarts cancels its attempt mid-step (the direct head read, a tunnel): that
  // failure is the cancel's, so it neither marks direct mode failed nor starts a fallback.
  if ((ctx.cancel && ctx.cancel->load()) || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return fail(DEPLOY_CANCELLED);
  if (f1.stage == Stage::JAR) co_return fail(f1.text);  // no fallback for a jar failure

  const TunnelMode next = fallback_mode(first);
  std::fprintf(stderr, "[stream:%s] %s 隧道失败: %s，切换为 %s\n", ctx.session.device_key.c_str(), first.text().c_str(),
               f1.text.c_str(), next.text().c_str());
  stream_trace_step(ctx.span, "tunnel_failed", {{"mode", first.text()}, {"err", f1.text}});
  // Direct mode is not chosen from the request again once this flag is set. A text starting with
  // "ERR_BUSY" leaves it clear, so the next start may try direct again.
  if (first.kind == TunnelMode::Kind::DIRECT && !f1.text.starts_with("ERR_BUSY")) session->direct_failed.store(true);

  auto two = co_await attempt(session, ctx, next, scid, device_jar, options, tasks);
  if (auto* ok = std::get_if<ConnectedStreams>(&two)) {
    *session->last_tunnel.lock_anyway() = next;
    co_return std::move(*ok);
  }
  const AttemptFailure f2 = std::get<AttemptFailure>(std::move(two));
  // If the second attempt did not get as far as the sockets, its own text is returned alone;
  // otherwise the message names both modes and both causes.
  if (f2.stage != Stage::SOCKETS) co_return fail(f2.text);
  co_return fail(first.text() + " 与 " + next.text() + " 隧道都失败: " + f1.text + " / " + f2.text);
}

}  // namespace vornale
