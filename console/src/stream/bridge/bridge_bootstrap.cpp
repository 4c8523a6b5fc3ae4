/*
 * Brings a direct-mode bridge up on an instance and reports whether it answers. open_direct_bridge
 * pings first and goes to bridge_bootstrap only when no usable answer comes; afterwards it pings
 * again, because a successful bootstrap only means the start command returned. bridge_bootstrap
 * fingerprints both local files, then moves a DeviceWork to the command pool, where run() issues
 * blocking adb commands in a fixed order: connect, jar, bridge, chmod, start, disconnect. The
 * fingerprints name the device files, so a changed local file gets a new path there.
 */
#include "stream/bridge/bridge_bootstrap.hpp"

#include "stream/adb/adb_async.hpp"
#include "stream/adb/adb_parser.hpp"
#include "stream/bridge/bridge_client.hpp"
#include "support/blocking_job.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <mutex>

namespace vornale {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr const char* NO_BRIDGE = "直连不可用：App 未自带 zqw-bridge（请把 zqw-bridge 放进 ";
constexpr const char* READ_FAILED = "读取 zqw-bridge 失败（";
constexpr const char* PUSH_FAILED = "adb push zqw-bridge 失败: ";
constexpr const char* CHMOD_FAILED = "chmod zqw-bridge 失败: ";
constexpr const char* START_FAILED = "拉起 zqw-bridge 失败: ";
constexpr const char* WORKER_FAILED = "直连引导任务失败: ";
constexpr const char* PING_AFTER_BOOTSTRAP_FAILED = "直连桥接不可用（引导后 ping 仍失败）";

ProcessResult run_adb(const fs::path& adb, std::vector<std::string> args, std::chrono::nanoseconds limit,
                      std::string_view label) {
  return run_command_with_timeout(Command{adb.string(), std::move(args), {}, {}}, limit, label);
}

// Failure to start (or its deadline): prefix + the system error; a failure exit: prefix + adb's trimmed
// standard error.
Result<void> adb_step(const fs::path& adb, std::vector<std::string> args, std::chrono::nanoseconds limit,
                      std::string_view label, const char* prefix) {
  auto r = run_adb(adb, std::move(args), limit, label);
  if (!r.ok()) return fail(prefix + r.error().message);
  if (!r.output().success()) return fail(prefix + std::string(trim_ascii(utf8_lossy(r.output().err))));
  return {};
}

// "+"? digits, as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Twenty digits is the length of UINT64_MAX; longer input is refused even when it is only
  // leading zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v never wraps. With v = 1844674407370955161 the digit 5
    // passes and gives UINT64_MAX, while 6 lowers the bound to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The name carries the fingerprint, so equal size is enough to reuse the file, and a push cut
// short shows as a smaller one. A file that cannot be read prints "-", which parse_size refuses. A
// failed probe also reads as absent, so it costs a push and not the whole bootstrap.
bool bridge_on_device(const fs::path& adb, const std::string& serial, const std::string& device_bridge,
                      std::uint64_t local_size) {
  auto r = run_adb(adb, {"-s", serial, "shell", "wc -c < " + device_bridge + " 2>/dev/null || echo -"},
                   ADB_SIZE_PROBE_LIMIT, "adb shell");
  if (!r.ok() || !r.output().success()) return false;
  const auto size = parse_size(trim_ascii(utf8_lossy(r.output().out)));
  return size && *size == local_size;
}

// Owns what it reads: a cancelled bootstrap lets go of the worker, which may still be finishing a step.
struct DeviceWork {
  BridgeBootstrapContext ctx;
  JarIdentity jar;
  JarIdentity bridge;

  Result<void> run() const {
    const std::string& serial = ctx.device_key;
    // The value tells whether this call had to connect the instance; the last step of run()
    // disconnects only then, leaving a connection that was already there alone.
    auto connected = adb_ensure_connected(ctx.adb, serial, ctx.span, ctx.cancel);
    if (!connected) return connected.failure();

    const std::string device_jar = device_jar_path(jar.fingerprint);
    auto differs = adb_remote_size_differs(ctx.adb, serial, device_jar, jar.size);
    // Reuse needs a probe that worked and found equal sizes; a failed probe falls through to the
    // push.
    if (differs && !*differs) {
      stream_trace_step(ctx.span, "bridge_jar_reuse");
    } else {
      if (auto pushed = adb_push(ctx.adb, serial, ctx.local_jar, device_jar); !pushed) return pushed;
      stream_trace_step(ctx.span, "bridge_jar_push");
    }

    const std::string device_bridge = device_bridge_path(bridge.fingerprint);
    if (bridge_on_device(ctx.adb, serial, device_bridge, bridge.size)) {
      stream_trace_step(ctx.span, "bridge_reuse");
    } else {
      // local_bridge holds a value here because bridge_bootstrap returns before building
      // DeviceWork when it is empty.
      if (auto r = adb_step(ctx.adb, {"-s", serial, "push", ctx.local_bridge->string(), device_bridge}, ADB_PUSH_LIMIT,
                            "adb push", PUSH_FAILED);
          !r)
        return r;
      // The start script executes the file by its path, so the execute bits must be set before
      // that step.
      if (auto r = adb_step(ctx.adb, {"-s", serial, "shell", "chmod 755 " + device_bridge}, BRIDGE_CHMOD_LIMIT,
                            "adb shell", CHMOD_FAILED);
          !r)
        return r;
      stream_trace_step(ctx.span, "bridge_push");
    }

    // The script puts the bridge in the background, so success here does not show that it stayed
    // up or listens; the pings in open_direct_bridge find that out.
    if (auto r = adb_step(ctx.adb, {"-s", serial, "shell", bridge_start_script(device_bridge, device_jar)},
                          BRIDGE_START_LIMIT, "adb shell", START_FAILED);
        !r)
      return r;
    stream_trace_step(ctx.span, "bridge_bootstrap");

    if (*connected) {
      (void)run_adb(ctx.adb, {"disconnect", serial}, ADB_DISCONNECT_LIMIT, "adb disconnect");
      stream_trace_step(ctx.span, "adb_disconnect_after_bootstrap");
    }
    return {};
  }
};

}  // namespace

// The first call's path decides the outcome for the process; later calls get a copy of it whatever
// path they pass. Concurrent first calls wait for the one computation.
Result<JarIdentity> bridge_fingerprint(const fs::path& local_bridge) {
  static std::once_flag once;
  static std::optional<Result<JarIdentity>> outcome;
  std::call_once(once, [&] {
    auto id = file_fingerprint(local_bridge);
    if (id) {
      outcome.emplace(*id);
    } else {
      // file_fingerprint words its failure for the jar; the bridge keeps only the system's part of it.
      const std::string& e = id.error();
      // The last "）: " is taken, so the same mark inside a path does not cut early: "x（/a）: no
      // such file" leaves "no such file". Without the mark the whole message is kept.
      const auto colon = e.rfind("）: ");
      const std::string system = colon == std::string::npos ? e : e.substr(colon + std::string("）: ").size());
      outcome.emplace(fail(READ_FAILED + local_bridge.string() + "）: " + system));
    }
  });
  return *outcome;
}

std::string device_bridge_path(const std::string& fingerprint) { return DEVICE_BRIDGE_PREFIX + fingerprint; }

// The pattern is anchored to the start of the command line, so the shell running this script,
// which merely contains the text, is not killed. Bridges match whatever their fingerprint, and
// "${p#/proc/}" turns /proc/123 into 123. The sleep gives them time to exit before the new one
// starts. Redirected output and "&" let adb shell return while the bridge runs on.
std::string bridge_start_script(const std::string& device_bridge, const std::string& device_jar) {
  return "for p in /proc/[0-9]*; do "
         "if grep -qaE '^(/data/local/tmp/)?\\.vornale-bridge-' \"$p/cmdline\" 2>/dev/null; then "
         "kill \"${p#/proc/}\" 2>/dev/null; fi; done; "
         "sleep 1; "
         "nohup " + device_bridge + " --jar " + device_jar + " --warm " + std::to_string(BRIDGE_WARM_SECONDS) +
         " > " + DEVICE_BRIDGE_LOG + " 2>&1 &";
}

awaitable<Result<void>> bridge_bootstrap(BridgeBootstrapContext ctx) {
  if (!ctx.local_bridge) co_return fail(std::string(NO_BRIDGE) + BRIDGE_RESOURCE_HINT + "）");
  const auto bridge = bridge_fingerprint(*ctx.local_bridge);
  if (!bridge) co_return bridge.failure();
  // Both fingerprints come before the job, so an unreadable local file fails without an adb
  // command being run.
  const auto jar = jar_fingerprint(ctx.local_jar);
  if (!jar) co_return jar.failure();

  // On the command pool and cancellable like the other adb jobs of a start: a close or restart lets go of it
  // at once and the running adb child is killed, so a hung instance holds neither the session nor a worker.
  auto job = [work = DeviceWork{ctx, *jar, *bridge}]() -> Result<void> {
    auto r = work.run();
    if (!r) stream_trace_step(work.ctx.span, "bridge_bootstrap_fail", {{"err", r.error()}});
    return r;
  };
  // An exception from the wait or the job is turned into an error value, so callers have one
  // failure path.
  std::exception_ptr failure;
  try {
    auto result = co_await run_blocking_cancellable(command_pool(), std::move(job));
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(WORKER_FAILED + describe_exception(failure));
}

awaitable<Result<void>> open_direct_bridge(BridgeBootstrapContext ctx, DirectRequest ports) {
  const auto host = direct_host(ctx.device_key);
  if (!host) co_return fail(DIRECT_KEY_NOT_HOST_PORT + ctx.device_key);
  auto probe = bridge_alive(*host, ports.video_port, ports.control_port, DIRECT_PROBE_ATTEMPTS);
  // A running bridge whose version is too old also counts as not alive, so the bootstrap replaces
  // it; one with a usable version is kept even if its fingerprint differs.
  if (co_await std::move(probe)) {
    stream_trace_step(ctx.span, "direct_ready");
    co_return Result<void>{};
  }
  stream_trace_step(ctx.span, "direct_bootstrap_needed");
  auto booting = bridge_bootstrap(ctx);
  auto booted = co_await std::move(booting);
  if (!booted) co_return booted;
  // 40 pings have 39 gaps of 500 ms between them, so this waits up to 19.5 s plus the time of the
  // pings themselves.
  auto pings = bridge_ping_repeatedly(*host, ports.control_port, DIRECT_PINGS_AFTER_BOOTSTRAP, DIRECT_PING_GAP);
  if (co_await std::move(pings)) {
    stream_trace_step(ctx.span, "direct_ready");
    co_return Result<void>{};
  }
  co_return fail(PING_AFTER_BOOTSTRAP_FAILED);
}

}  // namespace vornale
