/*
 * Gets the local server jar onto a device before a session starts. ensure_server_jar takes the
 * jar's fingerprint and size, waits for the adb port, then settles for the cheapest proof that the
 * jar is there: the pushed_jars record, else a size probe on the device, else a push. Sessions
 * share that record through its lock, and it is written only after a probe or push has succeeded.
 */
#include "stream/session/server_deploy.hpp"

#include "stream/adb/adb_async.hpp"
#include "stream/adb/adb_parser.hpp"
#include "stream/session/jar_identity.hpp"

namespace vornale {

namespace asio = boost::asio;

asio::awaitable<Result<void>> wait_adb_port_open(std::string device_key) {
  bool open = !is_network_adb_target(device_key);
  // (co_await kept out of conditions: g++ 12 mis-compiles it there.)
  if (!open) open = co_await adb_port_open_async(device_key, BOOT_PORT_PROBE);
  if (open) co_return Result<void>();
  co_return fail(device_starting_port_closed(device_key));
}

asio::awaitable<Result<bool>> ensure_server_jar(std::filesystem::path adb, std::string device_key,
                                                DeviceSessionPtr session, std::filesystem::path jar,
                                                std::shared_ptr<PushedJars> pushed_jars, TraceSpanPtr span,
                                                CancelFlag cancel, bool wait_online, const BridgeSelfHeal* heal,
                                                std::function<void()> on_connected) {
  Result<JarIdentity> id = jar_fingerprint(jar);
  if (!id) co_return id.failure();
  std::string remote = device_jar_path(id->fingerprint);
  std::string bytes = std::to_string(id->size);

  Result<void> open = co_await wait_adb_port_open(device_key);
  if (!open) co_return open.failure();

  bool cached = false;
  {
    // The lock covers this lookup alone and is released before the next co_await, so other
    // sessions are not held up while this one waits for adb.
    auto jars = pushed_jars->lock_anyway();
    const auto it = jars->find(device_key);
    // A record with another fingerprint does not count, so a changed local jar goes through the
    // size probe again.
    cached = it != jars->end() && it->second == id->fingerprint;
  }
  if (cached) {
    auto ready = co_await adb_ready_check(adb, device_key, span, cancel, wait_online);
    if (!ready) co_return ready;
    stream_trace_step(span, "jar_reuse", {{"bytes", bytes}, {"cached", "1"}});
    co_return ready;
  }

  bool newly_connected = false;
  // The first probe runs without a ready check. If it gets an answer, newly_connected stays false.
  // If it fails, the ready check runs and the probe is repeated, and only a second failure ends
  // the deployment.
  auto differs = co_await remote_size_probe(adb, device_key, remote, id->size);
  if (!differs) {
    auto ready = co_await adb_ready_check(adb, device_key, span, cancel, wait_online);
    if (!ready) co_return ready.failure();
    newly_connected = *ready;
    if (newly_connected && on_connected) on_connected();
    differs = co_await remote_size_probe(adb, device_key, remote, id->size);
    if (!differs) co_return differs.failure();
  }

  if (!*differs) {
    stream_trace_step(span, "jar_reuse", {{"bytes", bytes}, {"cached", "0"}});
  } else {
    // Last look at the flag before the push: a cancelled attempt stops here without changing the
    // device.
    if (cancel && cancel->load()) co_return fail(DEPLOY_CANCELLED);
    Result<void> pushed;
    try {
      pushed = co_await adb_push_job(adb, device_key, jar, remote);
    } catch (...) {
      co_return fail("push server 失败: " + describe_exception(std::current_exception()));
    }
    if (!pushed) co_return pushed.failure();
    stream_trace_step(span, "push_jar", {{"bytes", bytes}});
  }

  (*pushed_jars->lock_anyway())[device_key] = id->fingerprint;

  // Runs only for a session that asked for direct mode and whose direct start failed. The outcome
  // is traced but does not change the result, since the jar is in place by now.
  if (heal && heal->alive && heal->bootstrap && session && session->direct_request && session->direct_failed.load()) {
    const auto hp = split_adb_target(device_key);
    // A port that does not parse becomes 65536, fails the comparison and skips the self-heal.
    if (hp && parse_unsigned_decimal(hp->port).value_or(65536) <= 65535) {
      const auto& d = *session->direct_request;
      const bool alive = co_await heal->alive(hp->host, d.video_port, d.control_port, BRIDGE_SELFHEAL_PING_ATTEMPTS);
      if (!alive) {
        auto boot = co_await heal->bootstrap();
        if (boot) stream_trace_step(span, "bridge_selfheal");
        else stream_trace_step(span, "bridge_selfheal_fail", {{"err", boot.error()}});
      }
    }
  }
  co_return newly_connected;
}

}  // namespace vornale
