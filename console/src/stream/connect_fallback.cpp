/*
 * Connects a device session's streams with one tunnel mode and, if that fails, once more with
 * another. Each attempt readies a tunnel (adb modes deploy the server jar alongside it) and then
 * connects the sockets, returning either the streams or the stage that failed. That stage steers
 * what follows: a jar failure ends the connect, while other failures move on to the fallback mode.
 * The session remembers the mode that worked and whether direct mode failed, and the next connect
 * consults this when choosing its first mode.
 */
#include "stream/connect_fallback.hpp"

#include "stream/jar_identity.hpp"
#include "stream/viewer_side.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace vornale {

namespace asio = boost::asio;

namespace {

enum class Stage { JAR, TUNNEL, SOCKETS };

struct AttemptFailure {
  Stage stage;
  std::string text;
};

using AttemptResult = std::variant<ConnectedStreams, AttemptFailure>;

asio::awaitable<Result<OpenedTunnel>> open_tunnel(const AttemptContext& ctx, DeviceSessionPtr session,
                                                  std::uint32_t scid, TunnelMode mode) {
  if (mode.kind != TunnelMode::Kind::DIRECT) co_return co_await open_adb_tunnel(ctx.tunnel(), session, scid, mode);
  if (!ctx.direct || !ctx.direct->open) co_return fail(DIRECT_UNAVAILABLE);
  co_return co_await ctx.direct->open(ctx, session, scid, mode);
}

asio::awaitable<Result<bool>> deploy_jar(const AttemptContext& ctx, DeviceSessionPtr session) {
  const std::optional<BridgeSelfHeal> heal = attempt_self_heal(ctx);
  co_return co_await ensure_server_jar(ctx.session.adb, ctx.session.device_key, session, ctx.session.jar,
                                       ctx.session.pushed_jars, ctx.span, ctx.cancel, false, heal ? &*heal : nullptr);
}

asio::awaitable<AttemptResult> attempt(DeviceSessionPtr session, const AttemptContext& ctx, TunnelMode mode,
                                       std::uint32_t scid, const std::string& device_jar,
                                       const StreamOptions& options, TaskGroup& tasks) {
  std::optional<Result<OpenedTunnel>> tunnel;
  if (mode.kind == TunnelMode::Kind::DIRECT) {
    tunnel.emplace(co_await open_tunnel(ctx, session, scid, mode));
    // Direct opening gets a second try at once; the result of that one stands, failed or not.
    if (!*tunnel) tunnel.emplace(co_await open_tunnel(ctx, session, scid, mode));
  } else {
    using asio::experimental::awaitable_operators::operator&&;
    // Both steps run concurrently. A failed Result is an ordinary return value, not an exception,
    // so it does not cancel the other step, and both have finished when their results are read.
    auto both = deploy_jar(ctx, session) && open_tunnel(ctx, session, scid, mode);
    auto [jar, opened] = co_await std::move(both);
    // Tested before the tunnel, so when both fail the attempt reports JAR, which rules out a
    // fallback.
    if (!jar) co_return AttemptFailure{Stage::JAR, jar.error()};
    if (!opened || *jar) {
      // The jar step had to connect the instance to adb: a tunnel opened meanwhile may not have taken.
      tunnel.emplace(co_await open_tunnel(ctx, session, scid, mode));
    } else {
      tunnel.emplace(std::move(opened));
    }
  }
  if (!*tunnel) co_return AttemptFailure{Stage::TUNNEL, tunnel->error()};
  // Only a starting value; whichever branch runs below overwrites it or returns.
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

std::optional<BridgeSelfHeal> attempt_self_heal(const AttemptContext& ctx) {
  if (!ctx.direct || !ctx.direct->self_heal) return std::nullopt;
  return ctx.direct->self_heal(ctx);
}

TunnelMode choose_first_mode(DeviceSession& session, const StreamOptions& options) {
  const auto& d = session.direct_request;
  // This branch needs a request with both ports non-zero, no direct failure recorded on the
  // session and no audio in the options.
  if (d && d->video_port != 0 && d->control_port != 0 && !session.direct_failed.load() && !options.audio) {
    return TunnelMode{TunnelMode::Kind::DIRECT, d->video_port, d->control_port};
  }
  // Otherwise the mode that last connected is tried first, and REVERSE if none has.
  if (auto last = *session.last_tunnel.lock_anyway()) return *last;
  return TunnelMode{TunnelMode::Kind::REVERSE, 0, 0};
}

// REVERSE and DIRECT fall back to FORWARD, and FORWARD to REVERSE, so the result is never direct
// and always differs in kind from the first mode. Both ports are 0 because only direct mode uses
// them here.
TunnelMode fallback_mode(const TunnelMode& first) {
  return TunnelMode{first.kind == TunnelMode::Kind::FORWARD ? TunnelMode::Kind::REVERSE : TunnelMode::Kind::FORWARD, 0,
                    0};
}

asio::awaitable<Result<ConnectedStreams>> connect_with_fallback(DeviceSessionPtr session, const AttemptContext& ctx,
                                                                TaskGroup& tasks) {
  const StreamOptions options = session_stream_options(*session);
  auto id = jar_fingerprint(ctx.session.jar);
  if (!id) co_return id.failure();
  const std::string device_jar = device_jar_path(id->fingerprint);
  // Drawn once, so both attempts use the same scid.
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
  // The flag makes later connects pass over the direct request. A text that starts with ERR_BUSY
  // leaves it as it was, so being busy does not by itself rule out direct mode next time.
  if (first.kind == TunnelMode::Kind::DIRECT && !f1.text.starts_with("ERR_BUSY")) session->direct_failed.store(true);

  auto two = co_await attempt(session, ctx, next, scid, device_jar, options, tasks);
  if (auto* ok = std::get_if<ConnectedStreams>(&two)) {
    *session->last_tunnel.lock_anyway() = next;
    co_return std::move(*ok);
  }
  const AttemptFailure f2 = std::get<AttemptFailure>(std::move(two));
  // Both texts are joined only if the second attempt got as far as the sockets; a jar or tunnel
  // failure there reports its own text alone.
  if (f2.stage != Stage::SOCKETS) co_return fail(f2.text);
  co_return fail(first.text() + " 与 " + next.text() + " 隧道都失败: " + f1.text + " / " + f2.text);
}

}  // namespace vornale
