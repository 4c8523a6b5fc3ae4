#pragma once
// Getting the screen-server jar onto an instance: the booting check, reuse of a jar already there, the push
// when needed, and (for sessions that asked for direct mode) the device bridge's self-heal.
#include "stream/adb/adb.hpp"
#include "stream/session/session_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace vornale {

inline constexpr std::chrono::milliseconds BOOT_PORT_PROBE{600};
inline constexpr int BRIDGE_SELFHEAL_PING_ATTEMPTS = 3;
inline constexpr const char* DEPLOY_CANCELLED = "连接已取消（会话重启或关闭）";

// The device bridge checks that the jar deployment calls on a direct-mode session whose direct start failed.
struct BridgeSelfHeal {
  std::function<boost::asio::awaitable<bool>(std::string host, std::uint16_t video_port, std::uint16_t control_port,
                                             int attempts)>
      alive;
  std::function<boost::asio::awaitable<Result<void>>()> bootstrap;
};

// Succeeds at once for loopback keys; otherwise the instance's adb port must accept TCP within 600 ms, or
// "ERR_DEVICE_STARTING|等待云机ADB上线: 端口未监听（<key>）".
boost::asio::awaitable<Result<void>> wait_adb_port_open(std::string device_key);

// Makes sure the instance holds exactly the local jar (the manager's jar path and pushed_jars, as every
// supervisor's context carries them); answers whether adb had to connect the instance. `on_connected` runs as
// soon as adb has connected it, before the jar itself is checked or pushed.
boost::asio::awaitable<Result<bool>> ensure_server_jar(std::filesystem::path adb, std::string device_key,
                                                       DeviceSessionPtr session, std::filesystem::path jar,
                                                       std::shared_ptr<PushedJars> pushed_jars, TraceSpanPtr span,
                                                       CancelFlag cancel, bool wait_online,
                                                       const BridgeSelfHeal* heal = nullptr,
                                                       std::function<void()> on_connected = {});

}  // namespace vornale
