/*
 * Builds the command line of a screen server and runs it through a local adb process whose output
 * comes back over two pipes. server_options feeds server_shell_command, and spawn_server passes
 * that command to adb as a single argument. The resulting ServerProcess owns the child and the
 * read ends of both pipes. Its destructor and move assignment go through release(), which kills
 * and reaps the child, so the handle must live as long as the server is wanted.
 */
#include "stream/scrcpy_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace vornale {

namespace {
constexpr const char* START_FAILED = "启动 scrcpy-server 失败: ";
}  // namespace

std::vector<std::string> server_options(std::uint32_t scid, const ServerOptions& o, bool tunnel_forward) {
  // Eight hex digits and the terminating zero: 0xabcd becomes "0000abcd".
  char scid_hex[9];
  std::snprintf(scid_hex, sizeof scid_hex, "%08x", scid);
  std::vector<std::string> out{
      std::string("scid=") + scid_hex,
      "log_level=error",
      std::string("tunnel_forward=") + (tunnel_forward ? "true" : "false"),
      "video=true",
      std::string("audio=") + (o.audio ? "true" : "false"),
      "video_codec=h264",
      "max_fps=" + std::to_string(o.max_fps),
      "video_bit_rate=" + std::to_string(o.video_bit_rate),
      "cleanup=false",
  };
  if (o.audio) {
    out.emplace_back("audio_codec=opus");
    out.push_back("audio_bit_rate=" + std::to_string(o.audio_bit_rate));
  }
  // Zero means no limit and is expressed by leaving the option out.
  if (o.max_size != 0) out.push_back("max_size=" + std::to_string(o.max_size));
  return out;
}

std::string server_shell_command(const std::string& device_jar, std::uint32_t scid, const ServerOptions& options,
                                 bool tunnel_forward) {
  // The jar path is built from fixed text and hex digits only, so it needs no quoting.
  std::string cmd = "CLASSPATH=" + device_jar + " app_process / " + SCRCPY_SERVER_CLASS + " " + SCRCPY_SERVER_VERSION;
  for (const auto& opt : server_options(scid, options, tunnel_forward)) cmd += " " + opt;
  return cmd;
}

// The source is left with -1 in each field, so its destructor neither kills the child nor closes
// the pipes.
ServerProcess::ServerProcess(ServerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)), err_fd_(std::exchange(o.err_fd_, -1)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() { release(); }

bool ServerProcess::exited() {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is no such child left to wait for,
  // which counts as ended too. Clearing pid_ keeps release() from signalling a pid the system may
  // have reused; the pipes stay open for reading.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void ServerProcess::release() {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // After SIGKILL the wait is short, and it is repeated when a signal interrupts it so that no
    // zombie remains.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  if (err_fd_ >= 0) ::close(std::exchange(err_fd_, -1));
}

Result<ServerProcess> spawn_server(const SpawnRequest& req) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string(START_FAILED) + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The close calls may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::string(START_FAILED) + std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // its standard streams.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::string program = req.adb.string();
  std::vector<std::string> args{program, "-s", req.device_key, "shell",
                                server_shell_command(req.device_jar, req.scid, req.options, req.tunnel_forward)};
  std::vector<char*> argv;
  // argv points into the strings of args, which must not change until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The write ends are closed here as well: while the console held them, a reader would never see
  // end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(std::string(START_FAILED) + std::strerror(rc));
  }
  stream_trace_step(req.span, "spawn_server", {{"tunnel_forward", req.tunnel_forward ? "true" : "false"}});
  return ServerProcess(pid, out[0], err[0]);
}

}  // namespace vornale
