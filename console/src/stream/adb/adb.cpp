/*
 * Runs adb commands as child processes with deadlines and builds the connection procedures from
 * them. Both procedures first ask for the state, leave an online device alone, and probe the TCP
 * port of a network target before spending time on connect. adb_ensure_connected then retries and
 * polls the state, keeping a server restart for its last attempt; adb_connect_wait_online tries
 * once and restarts only when the output points to a stale server. Restarts from either path go
 * through one process-wide gate, since they disturb every device on that server. All of it blocks
 * the calling thread.
 */
#include "stream/adb/adb.hpp"

#include "stream/adb/adb_parser.hpp"
#include "stream/adb/adb_socket.hpp"
#include "support/child_process.hpp"
#include "support/utf8_lossy.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// User-facing texts (each "{}" is filled in by the code below).
constexpr std::string_view WAITING_ONLINE = "等待云机ADB上线: ";
// The full-width bracket opened here is closed by the code that appends the target;
// DEVICE_UNAVAILABLE works the same way with the serial.
constexpr std::string_view PORT_NOT_LISTENING = "端口未监听（";
constexpr std::string_view CONNECT_CANCELLED_TARGET = " 已取消（会话重启或关闭）";  // "adb 连接 {}" + this
constexpr std::string_view CONNECT_CANCELLED = "adb 连接已取消（会话重启或关闭）";
constexpr std::string_view CONNECT_FAILED_TO_RUN = "adb connect 失败: ";
constexpr std::string_view CONNECT_TARGET = "adb 连接 ";
constexpr std::string_view CONNECT_ATTEMPTS_FAILED = " 失败: ";  // "adb 连接 {}" + this + msg
constexpr std::string_view SHELL_FAILED = "adb shell 失败: ";
constexpr std::string_view DEVICE_UNAVAILABLE = "设备不可用（";
// For a push that gave no process output to judge; PUSH_JAR_FAILED is for one that ran and exited
// with an error.
constexpr std::string_view PUSH_FAILED_TO_RUN = "adb push 失败: ";
constexpr std::string_view PUSH_JAR_FAILED = "adb push scrcpy-server 失败: ";
// Labels of commands with a deadline (they appear in the time-out text).
constexpr std::string_view LABEL_DISCONNECT_STALE = "adb disconnect（重建失效传输）";
constexpr std::string_view LABEL_CONNECT = "adb connect";
constexpr std::string_view LABEL_CONNECT_WAIT = "adb connect（等待云机上线）";
constexpr std::string_view LABEL_CONNECT_AFTER_RESTART = "adb connect（重启 server 后重试）";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// The limit is in nanoseconds so that the constants in seconds and in milliseconds both convert
// without loss.
ProcessResult run_adb(const fs::path& adb, std::vector<std::string> args, std::chrono::nanoseconds limit,
                      std::string_view label) {
  return run_adb_blocking(adb, std::move(args), limit, label);
}

// Both helpers read output(), so callers check r.ok() first.
std::string lossy_out(const ProcessResult& r) { return utf8_lossy(r.output().out); }
std::string lossy_err(const ProcessResult& r) { return utf8_lossy(r.output().err); }

void step(const TraceSpanPtr& span, std::string_view phase, TracePairs pairs = {}) {
  stream_trace_step(span, phase, pairs);
}

// A null flag means the caller cannot cancel.
bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// A reset or abort after the handshake means the port accepted the connection; refusals and unreachable
// hosts never get that far.
bool connection_was_accepted(int err) { return err == 0 || err == ECONNRESET || err == ECONNABORTED || err == EPIPE; }

// One address: a non-blocking connect waited for up to `limit`, resumed after interruptions.
bool connect_within(const addrinfo* ai, std::chrono::milliseconds limit) {
  // Non-blocking, so that poll can bound the wait; close-on-exec, so that adb children do not
  // inherit the descriptor.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Recomputed from the fixed deadline, so repeated signals cannot stretch the wait. The cast
      // truncates: less than a millisecond left counts as none.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      // POLLOUT only says that the connect has finished, well or badly; SO_ERROR holds the
      // outcome.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && connection_was_accepted(err);
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string device_starting_port_closed(std::string_view target) {
  return cat({ERR_DEVICE_STARTING, WAITING_ONLINE, PORT_NOT_LISTENING, target, "）"});
}

// The time is recorded when the claim is granted, before any command runs, so a restart that fails
// still uses up the interval. With the last claim at 100 s, one at 159.9 s is refused and one at
// 160 s is granted. The clock function runs under the mutex and must not call back into the gate.
bool AdbRestartGate::try_claim() {
  std::lock_guard lock(mutex_);
  const auto now = now_ ? now_() : Clock::now();
  if (last_ && (now < *last_ || now - *last_ < ADB_RESTART_SPACING)) return false;
  last_ = now;
  return true;
}

void AdbRestartGate::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void AdbRestartGate::reset() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

// Allocated once and never destroyed, so threads still running at process exit can go on using it.
AdbRestartGate& adb_restart_gate() {
  static auto* gate = new AdbRestartGate();
  return *gate;
}

// Empty when the command gave no result. The exit status is not looked at here: the parser judges
// both output streams.
std::optional<std::string> adb_get_state(const fs::path& adb, std::string_view serial) {
  auto r = run_adb(adb, {"-s", std::string(serial), "get-state"}, ADB_GET_STATE_LIMIT, "adb get-state");
  if (!r.ok()) return std::nullopt;
  return parse_adb_state(lossy_out(r), lossy_err(r));
}

bool adb_state_is_device(const fs::path& adb, std::string_view serial) {
  return adb_get_state(adb, serial) == std::optional<std::string>("device");
}

bool adb_port_open(std::string_view target, std::chrono::milliseconds limit) {
  const auto hp = split_adb_target(target);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and each would be
  // tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // Stops at the first address that accepts. Each address gets the full limit, so two silent ones
  // at 600 ms take about 1.2 s.
  for (const addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = connect_within(ai, limit);
  ::freeaddrinfo(res);
  return ok;
}

// True means that the claim was granted and both commands were issued, not that they succeeded;
// callers learn that from their next connect.
bool adb_restart_server(const fs::path& adb) {
  if (!adb_restart_gate().try_claim()) return false;
  (void)run_adb(adb, {"kill-server"}, ADB_SERVER_LIMIT, "adb kill-server");
  (void)run_adb(adb, {"start-server"}, ADB_SERVER_LIMIT, "adb start-server");
  return true;
}

Result<bool> adb_ensure_connected(const fs::path& adb, std::string_view target, const TraceSpanPtr& span,
                                  const CancelFlag& cancel) {
  const std::string t(target);
  const auto state = adb_get_state(adb, t);
  step(span, "adb_probe", {{"state", state.value_or("-")}});
  if (state == std::optional<std::string>("device")) return false;
  // Taken from the first probe only; it decides whether attempt 0 disconnects before connecting.
  const bool stale = state && is_stale_adb_state(*state);

  if (is_network_adb_target(t) && !adb_port_open(t, ADB_CONNECT_PORT_PROBE)) {
    step(span, "adb_port_closed", {{"target", t}});
    return fail(device_starting_port_closed(t));
  }

  std::string msg;
  for (int attempt = 0; attempt < ADB_CONNECT_ATTEMPTS; ++attempt) {
    // Checked between attempts, so a running command or poll series is not interrupted.
    if (cancelled(cancel)) return fail(cat({CONNECT_TARGET, t, CONNECT_CANCELLED_TARGET}));
    // Only the last attempt (index 3 of 4) restarts the server. If the gate refuses, the connect
    // below is still tried.
    if (attempt == ADB_CONNECT_ATTEMPTS - 1) {
      const bool killed = adb_restart_server(adb);
      step(span, "adb_kill_server", {{"attempt", std::to_string(attempt)}, {"killed", killed ? "true" : "false"}});
    }
    if (attempt == 0 && stale) {
      (void)run_adb(adb, {"disconnect", t}, ADB_DISCONNECT_LIMIT, LABEL_DISCONNECT_STALE);
      step(span, "adb_disconnect");
    }
    // The exit status is not judged: the state polls below decide, and the output is kept for the
    // trace and the final message.
    auto r = run_adb(adb, {"connect", t}, ADB_CONNECT_LIMIT, LABEL_CONNECT);
    if (!r.ok()) return fail(cat({CONNECT_FAILED_TO_RUN, r.error().message}));
    msg = adb_combined_output(lossy_out(r), lossy_err(r));

    std::optional<std::string> last;
    // Up to 10 polls with 9 pauses of 60 ms, so 540 ms of sleeping per attempt on top of the
    // get-state calls.
    for (int poll = 1; poll <= ADB_STATE_POLLS; ++poll) {
      if (poll > 1) std::this_thread::sleep_for(ADB_STATE_POLL_GAP);
      last = adb_get_state(adb, t);
      if (last == std::optional<std::string>("device")) {
        step(span, "adb_connect",
             {{"attempt", std::to_string(attempt)}, {"polls", std::to_string(poll)}, {"state", "device"}, {"msg", msg}});
        return true;
      }
    }
    step(span, "adb_connect_retry",
         {{"attempt", std::to_string(attempt)}, {"polls", std::to_string(ADB_STATE_POLLS)},
          {"state", last.value_or("-")}, {"msg", msg}});
  }
  return fail(cat({CONNECT_TARGET, t, CONNECT_ATTEMPTS_FAILED, msg}));
}

Result<bool> adb_connect_wait_online(const fs::path& adb, std::string_view target, const TraceSpanPtr& span,
                                     const CancelFlag& cancel) {
  const std::string t(target);
  // The only look at the flag in this procedure; later steps are bounded by their own limits.
  if (cancelled(cancel)) return fail(std::string(CONNECT_CANCELLED));

  const auto state = adb_get_state(adb, t);
  if (state == std::optional<std::string>("device")) {
    step(span, "adb_probe", {{"state", "device"}});
    return false;
  }
  // A stale transport is dropped first, because adb connect can report an existing one as already
  // connected instead of building a new one.
  if (state && is_stale_adb_state(*state)) {
    step(span, "adb_stale_transport", {{"state", *state}});
    (void)run_adb(adb, {"disconnect", t}, ADB_DISCONNECT_LIMIT, LABEL_DISCONNECT_STALE);
  } else {
    step(span, "adb_probe", {{"state", state.value_or("-")}});
  }

  if (is_network_adb_target(t) && !adb_port_open(t, ADB_CONNECT_PORT_PROBE)) {
    return fail(device_starting_port_closed(t));
  }

  std::string msg;
  {
    auto r = run_adb(adb, {"connect", t}, ADB_CONNECT_WAIT_ONLINE_LIMIT, LABEL_CONNECT_WAIT);
    // A command without a result is not final here: its message goes through the stale-server test
    // below like ordinary output.
    if (!r.ok()) {
      msg = r.error().message;
    } else {
      const std::string out = lossy_out(r), err = lossy_err(r);
      msg = adb_combined_output(out, err);
      // Both streams are searched, and the exit status must agree with the text.
      if (r.output().success() && adb_connect_confirmed(out + err, t)) {
        step(span, "adb_connect", {{"msg", msg}});
        return true;
      }
    }
  }

  // The port is probed again so that an instance that is simply down does not cost the other
  // devices a server restart.
  if (adb_output_shows_stale_server(msg) && adb_port_open(t, ADB_RESTART_PORT_PROBE)) {
    const bool killed = adb_restart_server(adb);
    step(span, "adb_kill_server_stale", {{"target", t}, {"killed", killed ? "true" : "false"}});
    if (killed) {
      auto r = run_adb(adb, {"connect", t}, ADB_CONNECT_WAIT_ONLINE_LIMIT, LABEL_CONNECT_AFTER_RESTART);
      // After a restart the connect text is not enough: the state must read "device" as well.
      if (r.ok() && r.output().success() && adb_connect_confirmed(lossy_out(r) + lossy_err(r), t) &&
          adb_state_is_device(adb, t)) {
        step(span, "adb_recovered", {{"after", "kill-server"}});
        return true;
      }
    }
  }

  step(span, "adb_wait_online", {{"err", msg}});
  // msg still holds the first connect's text, even when a restart and second connect followed.
  return fail(cat({ERR_DEVICE_STARTING, WAITING_ONLINE, msg}));
}

Result<bool> adb_remote_size_differs(const fs::path& adb, std::string_view serial, std::string_view remote_path,
                                     std::uint64_t local_size) {
  // The path is inserted unquoted: callers only pass paths they built from fixed text and hex digits.
  const std::string query = "wc -c < " + std::string(remote_path) + " 2>/dev/null || echo NOJAR";
  auto r = run_adb(adb, {"-s", std::string(serial), "shell", query}, ADB_SIZE_PROBE_LIMIT, "adb shell");
  if (!r.ok()) return fail(cat({SHELL_FAILED, r.error().message}));
  const std::string out = lossy_out(r);
  const RemoteSize size = parse_remote_size(out);
  // An unreadable answer becomes a failure instead of "differs", so the caller can tell a device
  // in trouble from a file that needs pushing.
  switch (size.kind) {
    case RemoteSize::Kind::MISSING: return true;
    case RemoteSize::Kind::SIZE: return size.size != local_size;
    case RemoteSize::Kind::UNREADABLE: break;
  }
  // The shell's own output is preferred as the explanation; adb's error stream is used when that
  // is blank.
  std::string detail(trim_ascii(out));
  if (detail.empty()) detail = std::string(trim_ascii(lossy_err(r)));
  return fail(cat({DEVICE_UNAVAILABLE, serial, "）: ", detail}));
}

Result<void> adb_push(const fs::path& adb, std::string_view serial, const fs::path& local,
                      std::string_view remote_path) {
  auto r = run_adb(adb, {"-s", std::string(serial), "push", local.string(), std::string(remote_path)}, ADB_PUSH_LIMIT,
                   "adb push");
  if (!r.ok()) return fail(cat({PUSH_FAILED_TO_RUN, r.error().message}));
  if (!r.output().success()) return fail(cat({PUSH_JAR_FAILED, trim_ascii(lossy_err(r))}));
  return {};
}

}  // namespace vornale
