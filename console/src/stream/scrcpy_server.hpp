#pragma once
// Starting one stock screen server for one session: the ordered option list and the adb shell that runs it.
#include "stream/trace.hpp"
#include "support/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* SCRCPY_SERVER_CLASS = "com.genymobile.scrcpy.Server";
inline constexpr const char* SCRCPY_SERVER_VERSION = "4.1";

struct ServerOptions {
  std::uint32_t max_size = 0;  // 0: no limit
  std::uint32_t max_fps = 0;
  std::uint32_t video_bit_rate = 0;
  std::uint32_t audio_bit_rate = 0;
  bool audio = false;
};

// "scid=0000abcd" first, then the fixed and chosen options in the server's expected order.
std::vector<std::string> server_options(std::uint32_t scid, const ServerOptions& options, bool tunnel_forward);

// "CLASSPATH=<jar> app_process / com.genymobile.scrcpy.Server 4.1 <options>"
std::string server_shell_command(const std::string& device_jar, std::uint32_t scid, const ServerOptions& options,
                                 bool tunnel_forward);

// The local adb client process that runs a server. Standard input is the null device; standard output and
// error are pipes the owner may read. Dropping the handle kills and reaps the process.
class ServerProcess {
 public:
  ServerProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  ServerProcess(ServerProcess&& o) noexcept;
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Whether the process has ended (reaps it then).
  bool exited();

 private:
  void release();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

struct SpawnRequest {
  std::filesystem::path adb;
  std::string device_key;
  std::string device_jar;
  std::uint32_t scid = 0;
  ServerOptions options;
  bool tunnel_forward = false;
  TraceSpanPtr span;
};

// Starts the server through "adb -s <key> shell <command>"; does not wait for it to come up.
Result<ServerProcess> spawn_server(const SpawnRequest& request);

}  // namespace vornale
