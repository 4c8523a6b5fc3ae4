#pragma once
// Starting one stock screen server for one session: the ordered option list and the adb shell that runs it.
#include "stream/trace/trace.hpp"
#include "support/child_process.hpp"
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

// The local adb client process that runs a server, in its own process group. Standard input is the null
// device; standard output and error are pipes whose reading ends the owner takes (and must keep reading, or a
// chatty server blocks once a pipe is full). Dropping the handle kills the group and reaps the process.
class ServerProcess {
 public:
  ServerProcess(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  ServerProcess(ServerProcess&& o) noexcept;
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  // The reading ends of the output pipes, handed over once (empty afterwards).
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }
  // Whether the process has ended (reaps it then).
  bool exited();
  // Kills the group and reaps the process now.
  void kill();

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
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
