/*
 * Supplies the callbacks that let a connection attempt run in direct mode instead of over adb.
 * Opening readies the device bridge and yields a tunnel value that carries the two ports;
 * connecting takes those ports back out and returns negotiated sockets. Self-heal packages a
 * liveness check and a bootstrap as closures that can be run later. Failed steps come back as
 * Result values.
 */
#include "stream/bridge/direct_hooks.hpp"

#include "stream/bridge/bridge_bootstrap.hpp"
#include "stream/bridge/bridge_client.hpp"

namespace vornale {

namespace asio = boost::asio;

namespace {

BridgeBootstrapContext bootstrap_context(const AttemptContext& ctx) {
  return BridgeBootstrapContext{ctx.session.adb, ctx.session.jar, ctx.session.bridge, ctx.session.device_key,
                                ctx.span, ctx.cancel};
}

asio::awaitable<Result<OpenedTunnel>> open_direct(const AttemptContext& ctx, DeviceSessionPtr, std::uint32_t scid,
                                                  TunnelMode mode) {
  const DirectRequest ports{mode.video_port, mode.control_port};
  auto ready = co_await open_direct_bridge(bootstrap_context(ctx), ports);
  if (!ready) co_return ready.failure();
  co_return OpenedTunnel{scid, mode, nullptr, mode.video_port};
}

asio::awaitable<Result<ConnectedStreams>> connect_direct(const AttemptContext& ctx, OpenedTunnel tunnel,
                                                         DeviceSessionPtr session, StreamOptions options, TaskGroup&) {
  const DirectRequest ports{tunnel.mode.video_port, tunnel.mode.control_port};
  auto streams = co_await connect_direct_streams(ctx.session.device_key, ports, options, ctx.span);
  // Returning here, before the tunnel record is taken, leaves an earlier adb tunnel in place when
  // the direct connection fails.
  if (!streams) co_return streams.failure();
  ConnectedStreams out;
  out.video = std::make_shared<asio::ip::tcp::socket>(std::move(streams->video));
  out.control = std::make_shared<asio::ip::tcp::socket>(std::move(streams->control));
  out.device_name = std::move(streams->device_name);
  out.video_idle_limit = DIRECT_VIDEO_IDLE_LIMIT;
  // An adb tunnel left from an earlier attempt of this session is no longer needed.
  if (auto rec = take_tunnel_record(*session)) {
    co_await remove_tunnel(ctx.session.adb, ctx.session.device_key, *rec);
    stream_trace_step(ctx.span, "tunnel_remove");
  }
  co_return out;
}

BridgeSelfHeal self_heal(const AttemptContext& ctx) {
  BridgeSelfHeal heal;
  heal.alive = [](std::string host, std::uint16_t video, std::uint16_t control, int attempts) {
    // Counts below 1 become 1 before the cast; -1 would otherwise turn into 4294967295 attempts.
    return bridge_alive(std::move(host), video, control, static_cast<std::uint32_t>(attempts < 1 ? 1 : attempts));
  };
  // The bootstrap context is built now and stored in the closure; ctx itself is not captured.
  heal.bootstrap = [boot = bootstrap_context(ctx)]() { return bridge_bootstrap(boot); };
  return heal;
}

}  // namespace

std::shared_ptr<const DirectHooks> make_direct_hooks() {
  auto hooks = std::make_shared<DirectHooks>();
  hooks->open = open_direct;
  hooks->connect = connect_direct;
  hooks->self_heal = self_heal;
  return hooks;
}

}  // namespace vornale
