/*
 * Builds the command line for one screen server and runs it through a local adb client process.
 * server_options yields the key=value list, server_shell_command joins it behind the class path
 * and version, and spawn_server hands that single string to adb shell and wraps the child in a
 * ServerProcess. The wrapper owns the process id and two pipe ends. An id of -1 means that nothing
 * is left to kill or reap, and the moves, kill() and exited() all keep to that.
 */
#include "stream/session/scrcpy_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vornale {

namespace {
constexpr const char* START_FAILED = "启动 scrcpy-server 失败: ";
}  // namespace

std::vector<std::string> server_options(std::uint32_t scid, const ServerOptions& o, bool tunnel_forward) {
  // Room for eight hex digits and the terminator, which is as long as a 32-bit value can get.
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

ServerProcess::ServerProcess(ServerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  if (this != &o) {
    // The process held so far is ended before its id is overwritten, or nothing would own it any
    // more.
    kill();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

ServerProcess::~ServerProcess() { kill(); }

bool ServerProcess::exited() {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means that the child was reaped elsewhere, so it counts as ended. Clearing the id keeps
  // a later kill() from signalling a number that the system may have given to another process.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void ServerProcess::kill() { kill_process_group(std::exchange(pid_, -1)); }

Result<ServerProcess> spawn_server(const SpawnRequest& req) {
  Command command{req.adb.string(),
                  {"-s", req.device_key, "shell",
                   server_shell_command(req.device_jar, req.scid, req.options, req.tunnel_forward)},
                  {},
                  {}};
  PipedChild child;
  if (auto e = start_piped_child(command, child)) {
    std::string why = e->message;
    // For example "No such file or directory (os error 2)" is cut to "No such file or directory".
    if (const auto at = why.find(" (os error"); at != std::string::npos) why.resize(at);  // the system's text alone
    return fail(std::string(START_FAILED) + why);
  }
  stream_trace_step(req.span, "spawn_server", {{"tunnel_forward", req.tunnel_forward ? "true" : "false"}});
  return ServerProcess(child.pid, std::move(child.out), std::move(child.err));
}

}  // namespace vornale
