#pragma once
// Getting the device bridge running on an instance for direct mode: its fingerprint and device path, the push
// (only when the instance lacks a file of that name and size), chmod, stopping earlier bridges and starting
// this one under nohup; and the direct tunnel's readiness step that probes, bootstraps and pings.
#include "stream/adb/adb.hpp"
#include "stream/session/device_session.hpp"
#include "stream/session/jar_identity.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* DEVICE_BRIDGE_PREFIX = "/data/local/tmp/.vornale-bridge-";
inline constexpr const char* DEVICE_BRIDGE_LOG = "/data/local/tmp/.vornale-bridge.log";
inline constexpr int BRIDGE_WARM_SECONDS = 60;
inline constexpr std::uint32_t DIRECT_PROBE_ATTEMPTS = 3;
inline constexpr std::uint32_t DIRECT_PINGS_AFTER_BOOTSTRAP = 40;
inline constexpr std::chrono::milliseconds DIRECT_PING_GAP{500};
// The bootstrap's own adb commands (the size probe, the push and the disconnect use the adb client's limits):
// well beyond what a healthy instance needs, so a hung one cannot hold a start. The start script sleeps 1 s.
inline constexpr std::chrono::seconds BRIDGE_CHMOD_LIMIT{10};
inline constexpr std::chrono::seconds BRIDGE_START_LIMIT{15};

// The local bridge file's fingerprint and size, computed once per process (an error is kept too):
// "读取 zqw-bridge 失败（<path>）: <error>".
Result<JarIdentity> bridge_fingerprint(const std::filesystem::path& local_bridge);

// "/data/local/tmp/.vornale-bridge-<fingerprint>"
std::string device_bridge_path(const std::string& fingerprint);

// The one shell line that stops every running bridge, waits 1 s and starts this one under nohup with its
// output in the bridge log. Both paths are built from fixed text and hex digits, so they go in unquoted.
std::string bridge_start_script(const std::string& device_bridge, const std::string& device_jar);

// What a bootstrap needs; all of it is held by the session manager and the connection attempt.
struct BridgeBootstrapContext {
  std::filesystem::path adb;
  std::filesystem::path local_jar;
  std::optional<std::filesystem::path> local_bridge;
  std::string device_key;  // also the adb serial
  TraceSpanPtr span;
  CancelFlag cancel;
};

// Pushes what is missing, stops earlier bridges and starts this one; disconnects adb again when it had to
// connect the instance for this. Trace steps bridge_jar_reuse|bridge_jar_push, bridge_reuse|bridge_push,
// bridge_bootstrap, adb_disconnect_after_bootstrap, or bridge_bootstrap_fail with err. Runs on the command pool;
// cancelling the awaiting task kills the adb command that runs and lets the work end at its next step.
boost::asio::awaitable<Result<void>> bridge_bootstrap(BridgeBootstrapContext ctx);

// The direct tunnel's opening: a bridge of a usable version answers on the instance's control port (3 probes),
// or it is bootstrapped and then pinged up to 40 times 500 ms apart. Trace steps direct_ready or
// direct_bootstrap_needed. Failures: the device key is not host:port, the bootstrap's error, or
// "直连桥接不可用（引导后 ping 仍失败）".
boost::asio::awaitable<Result<void>> open_direct_bridge(BridgeBootstrapContext ctx, DirectRequest ports);

}  // namespace vornale
