/*
 * Runs the server process and the two sockets to it, and records the current session in
 * BridgeState. start_session spawns the server, connects, stores the session under a new
 * generation number, starts a reader and a drain thread and then waits for the header. The reader
 * publishes that header, passes on each chunk and invalidates its own generation when the stream
 * ends. Whoever ends a session first swaps it out of the state under the lock, so only one caller
 * stops the process. The generation keeps a late thread from ending a newer session.
 */
#include "screen_session.hpp"

#include "log.hpp"
#include "net_io.hpp"
#include "video_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <variant>

// Handed to posix_spawn so that the server inherits the bridge's environment.
extern char** environ;

namespace zqw {
namespace {

// The device build runs under Android's shell; the native build (tests, simulated instances) under /bin/sh.
#ifndef ZQW_SHELL
#define ZQW_SHELL "/system/bin/sh"
#endif

// 200 checks 100 ms apart allow about 20 seconds for the header.
constexpr int HEADER_CHECKS = 200;
constexpr auto HEADER_CHECK_GAP = std::chrono::milliseconds(100);
// With 100 ms between attempts this is about 25 seconds for each of the two sockets.
constexpr int CONNECT_ATTEMPTS = 250;
constexpr std::size_t VIDEO_READ_SIZE = 262144;
constexpr std::size_t DRAIN_READ_SIZE = 65536;

// Single quotes for the shell: the jar path is an option of whoever started the bridge.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::variant<pid_t, std::string> spawn_server(const std::string& jar, const std::string& option_text) {
  // exec replaces the shell, so the spawned pid is the server's own and a kill reaches it. The
  // option text stays unquoted so that the shell splits it into arguments; its codec must
  // therefore be one that known_codec accepts.
  const std::string script = "CLASSPATH=" + shell_quote(jar) +
                             " exec app_process / com.genymobile.scrcpy.Server 4.1 " + option_text;
  // argv needs writable character pointers, and these strings must live until posix_spawn returns.
  std::string sh = ZQW_SHELL, dash_c = "-c", body = script;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, sh.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return errno_text(rc);
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Only an interrupted wait is repeated; another error, such as ECHILD, ends the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Once the exit is recorded the pid has been reaped and may belong to another process, so it must
// not be killed.
void reap_unless_exited(const ScrcpySession& session) {
  if (!session.exited && session.pid > 0) kill_and_reap(session.pid);
}

std::string device_name(const std::uint8_t* field) {
  // Takes a fixed field of 64 bytes and strips the NUL padding; the caller must supply that many
  // readable bytes.
  std::string name(reinterpret_cast<const char*>(field), 64);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

// Owns fd and closes it on every way out.
void video_reader(BridgeState& s, int fd, std::uint64_t generation) {
  std::vector<std::uint8_t> head(SESSION_HEADER_SIZE);
  if (const std::string err = read_exact(fd, head.data(), head.size()); !err.empty()) {
    invalidate_session(s, generation, "读会话头失败: " + err);
    ::close(fd);
    return;
  }
  publish_header(s, generation, head);
  log_line("会话头就绪（device=" + device_name(head.data() + 1) + "）");
  std::vector<std::uint8_t> buf(VIDEO_READ_SIZE);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      invalidate_session(s, generation, "读错误: " + errno_text(errno));
      break;
    }
    if (n == 0) {
      invalidate_session(s, generation, "读到 EOF");
      break;
    }
    // Each chunk is a fresh immutable copy that the client queues can share, which leaves buf free
    // for the next read.
    broadcast_chunk(s, generation, std::make_shared<const std::vector<std::uint8_t>>(buf.begin(), buf.begin() + n));
  }
  ::close(fd);
}

// Device messages are read and dropped so the server never blocks on a full control socket.
void control_drain(BridgeState& s, int fd) {
  // The timeout wakes the loop about every 300 ms on a silent socket, so it notices an emptied
  // control slot and ends.
  set_receive_timeout(fd, 300);
  std::vector<std::uint8_t> buf(DRAIN_READ_SIZE);
  while (!s.control_slot.empty()) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

}  // namespace

std::string server_option_text(std::uint32_t scid, const SessionParams& p) {
  return "scid=" + scid_text(scid) + " log_level=error tunnel_forward=true video=true audio=" +
         (p.audio ? "true" : "false") + " video_codec=" + p.codec + " max_fps=" + std::to_string(p.max_fps) +
         " video_bit_rate=" + std::to_string(p.bit_rate) + " cleanup=false max_size=" + std::to_string(p.max_size);
}

bool known_codec(const std::string& codec) { return codec == "h264" || codec == "h265" || codec == "av1"; }

int connect_abstract(const std::string& name, std::string& error) {
  // 107 bytes is the longest name that fits after the leading NUL.
  if (name.size() >= 108) {
    error = "abstract socket name must be shorter than SUN_LEN";
    return -1;
  }
  std::string last;
  for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
    const int fd = connect_abstract_once(name, last);
    if (fd >= 0) {
      log_line("连上 @" + name + "（第 " + std::to_string(attempt) + " 次）");
      return fd;
    }
    // The server has only just been spawned and may not be listening yet, so a refusal is waited
    // out. Only the last error is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error = "连 @" + name + " 超时: " + last;
  return -1;
}

std::string start_session(BridgeState& s, const SessionParams& p) {
  const std::string option_text = server_option_text(s.options.scid, p);
  log_line("spawn scrcpy-server: " + option_text);
  auto spawned = spawn_server(s.options.jar, option_text);
  if (auto* err = std::get_if<std::string>(&spawned)) return "spawn 失败: " + *err;
  const pid_t pid = std::get<pid_t>(spawned);

  // A server that cannot be reached is stopped here: nothing else knows about it yet.
  const std::string name = "scrcpy_" + scid_text(s.options.scid);
  std::string error;
  const int video = connect_abstract(name, error);
  if (video < 0) {
    kill_and_reap(pid);
    return error;
  }
  const int control = connect_abstract(name, error);
  if (control < 0) {
    ::close(video);
    kill_and_reap(pid);
    return error;
  }
  // The threads read and close the original descriptors while the slots get duplicates, so closing
  // one side does not invalidate the other's number. The flag keeps later child processes from
  // inheriting them.
  const int video_dup = ::fcntl(video, F_DUPFD_CLOEXEC, 0);
  const int control_dup = ::fcntl(control, F_DUPFD_CLOEXEC, 0);
  if (video_dup < 0 || control_dup < 0) {
    const std::string err = "dup 失败: " + errno_text(errno);
    for (const int fd : {video, control, video_dup, control_dup})
      if (fd >= 0) ::close(fd);
    kill_and_reap(pid);
    return err;
  }

  std::uint64_t generation;
  {
    std::lock_guard lock(s.lock);
    // The new number, the session and the cleared header change under one lock, so a joining
    // client cannot pair this session with the previous header.
    generation = ++s.generation;
    s.session = ScrcpySession{p.codec, p.max_size, p.max_fps, p.bit_rate, p.audio, pid, false, generation};
    s.header.clear();
    s.header_ready = false;
    s.idle_since.reset();
    ++s.sessions;
  }
  s.video_slot.put(video_dup);
  // Must come before the drain thread starts, since that thread stops as soon as it finds the slot
  // empty.
  s.control_slot.put(control_dup);
  std::thread([&s, video, generation] { video_reader(s, video, generation); }).detach();
  std::thread([&s, control] { control_drain(s, control); }).detach();

  for (int i = 0; i < HEADER_CHECKS; ++i) {
    {
      std::lock_guard lock(s.lock);
      // The generation is compared too, so that a header from a newer session does not count as
      // success for this one.
      if (s.session && s.session->generation == generation && s.header_ready) return SESSION_STARTED;
    }
    std::this_thread::sleep_for(HEADER_CHECK_GAP);
  }
  // A session without a header would be "reused" by the next open and never deliver video.
  invalidate_session(s, generation, "会话头超时");
  return ERR_SPAWN;
}

// Drops the video clients along with the session, and still clears clients and slots when there is
// no session. The state is swapped out under the lock, but the kill and wait happen after it is
// released, so other threads are not held up.
void recycle_session(BridgeState& s, const std::string& reason) {
  std::vector<VideoClientPtr> taken;
  std::optional<ScrcpySession> session;
  {
    std::lock_guard lock(s.lock);
    taken.swap(s.clients);
    s.header.clear();
    s.header_ready = false;
    s.idle_since.reset();
    s.control_clients = 0;
    session.swap(s.session);
  }
  for (const auto& c : taken) c->queue.close_sender();
  if (!taken.empty()) log_line("会话回收：断开 " + std::to_string(taken.size()) + " 个视频客户端");
  if (session) {
    log_line("回收会话（" + reason + "）：kill scrcpy-server pid=" + std::to_string(session->pid));
    reap_unless_exited(*session);
  }
  s.video_slot.clear();
  s.control_slot.clear();
}

// Leaves the clients listed, so they receive the header of the next session. If the reader of
// generation 3 reports its end after generation 4 has started, the check returns without touching
// anything.
void invalidate_session(BridgeState& s, std::uint64_t generation, const std::string& reason) {
  std::optional<ScrcpySession> session;
  {
    std::lock_guard lock(s.lock);
    if (!s.session || s.session->generation != generation) return;
    s.header.clear();
    s.header_ready = false;
    s.idle_since.reset();
    session.swap(s.session);
  }
  log_line("设备视频流结束（" + reason + "），会话作废");
  s.video_slot.clear();
  s.control_slot.clear();
  // The stream ended but the server may still run: stop it, so no process is left unreaped.
  reap_unless_exited(*session);
}

void write_keyframe_request(BridgeState& s) {
  s.control_slot.with([](int fd) {
    // A negative descriptor means there is no socket to write to, so the request is dropped
    // without a log line.
    if (fd < 0) return;
    const std::uint8_t reset_video = 0x11;
    if (!write_all(fd, &reset_video, 1).empty()) log_line("RESET_VIDEO 写入失败");
  });
}

// Returns true just once per session, on the call that notices the exit; later calls see the
// exited flag and return false.
bool poll_server_exit(ScrcpySession& session) {
  if (session.exited || session.pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(session.pid, &status, WNOHANG);
  // waitpid gives 0 while the server still runs. ECHILD means there is no such child left to wait
  // for, which also counts as an exit.
  if (r == session.pid || (r < 0 && errno == ECHILD)) {
    session.exited = true;
    return true;
  }
  return false;
}

}  // namespace zqw
