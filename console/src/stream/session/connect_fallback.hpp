#pragma once
// The connection step of a session with a screen server of its own: choose the tunnel mode, open the tunnel
// (deploying the jar alongside in the adb modes), connect the streams, and on failure try exactly one other mode.
#include "stream/adb/adb.hpp"
#include "stream/session/server_deploy.hpp"
#include "stream/session/stream_sockets.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vornale {

struct AttemptContext;

// Direct mode goes through the device bridge, which lives elsewhere; these are its seams. Without them direct
// mode fails as when no bridge ships with the console.
struct DirectHooks {
  std::function<boost::asio::awaitable<Result<OpenedTunnel>>(const AttemptContext&, DeviceSessionPtr, std::uint32_t,
                                                             TunnelMode)>
      open;
  std::function<boost::asio::awaitable<Result<ConnectedStreams>>(const AttemptContext&, OpenedTunnel, DeviceSessionPtr,
                                                                 StreamOptions, TaskGroup&)>
      connect;
  // Bound to one attempt: the bootstrap needs the attempt's device, paths, trace and cancel flag.
  std::function<BridgeSelfHeal(const AttemptContext&)> self_heal;
};

// What one connection attempt carries to its steps.
struct AttemptContext {
  SessionContext session;  // adb, jar, device key, bridge, pushed_jars
  TraceSpanPtr span;
  CancelFlag cancel;
  std::shared_ptr<const DirectHooks> direct;  // may be null
  TunnelContext tunnel() const { return TunnelContext{session.adb, session.device_key, span}; }
};

// The attempt's bridge self-heal, when direct mode is wired in.
std::optional<BridgeSelfHeal> attempt_self_heal(const AttemptContext& ctx);

inline constexpr const char* DIRECT_UNAVAILABLE = "直连不可用：App 未自带 zqw-bridge（resources/bridge）";

// The jar step with the adb tunnel (reverse or forward) opened beside it: the jar step's failure, or the tunnel
// to use. An instance that adb has not connected yet refuses the tunnel; it is then opened again as soon as the
// jar step has connected the instance, while the jar is still checked and pushed.
struct JarAndTunnel {
  std::optional<std::string> jar_error;
  Result<OpenedTunnel> tunnel = fail("");
};
boost::asio::awaitable<JarAndTunnel> deploy_beside_adb_tunnel(DeviceSessionPtr session, const AttemptContext& ctx,
                                                              std::uint32_t scid, TunnelMode mode);

// The first mode of a start: direct when asked for (both ports, no audio) and not failed, else the last mode that
// worked, else reverse.
TunnelMode choose_first_mode(DeviceSession& session, const StreamOptions& options);
// Reverse after forward; forward after reverse or direct.
TunnelMode fallback_mode(const TunnelMode& first);

boost::asio::awaitable<Result<ConnectedStreams>> connect_with_fallback(DeviceSessionPtr session,
                                                                       const AttemptContext& ctx, TaskGroup& tasks);

}  // namespace vornale
